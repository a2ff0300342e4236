// The set-up every libcurl transfer of the product shares, in one place so
// that the request layer, the downloader and any later transfer cannot drift
// apart:
//   - the transfer's url, and only http and https for it and for every
//     redirect; a transfer that begins over https follows only https
//     redirects (never down to plain http, where anyone on the way could
//     read the request and change the reply); one that begins over http
//     may be sent on to https;
//   - the peer's certificate and host name verified against the system's
//     CA store plus the caller's extra authorities (a CA bundle as
//     platform/net/ca_bundle.h reads it; one that cannot be used fails every
//     connection, never leaves the system's store alone), kept in one
//     verification store per distinct set of extra authorities that every
//     connection of the process shares (libcurl would otherwise read the
//     system's authorities again for each connection);
//   - the caller's proxy or none at all: an empty proxy also keeps libcurl
//     from taking one from the environment;
//   - at most kMaxRedirects redirects followed (a server that sends a
//     transfer round in a loop ends it at once, after kMaxRedirects + 1
//     requests, with CURLE_TOO_MANY_REDIRECTS);
//   - no signals, since transfers run on several threads;
//   - a host-name lookup that a stop cut is not waited for (name_resolve.h).
// Callers add their own per-transfer options (sinks, time-outs) after; the
// url is set here only (a scan test holds that), so no transfer gets a url
// without its redirect rule.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/ca_bundle.h"

namespace curl_setup {

// Redirects one transfer follows at most; the fallback transport allows as
// many (platform/net/http_fallback.h).
inline constexpr long kMaxRedirects = 10;

// Applies the shared options and url to handle. extra (null: none) is kept
// and url and proxy copied. The url's scheme is read as libcurl reads it (no
// scheme: as libcurl guesses it); one that cannot be read allows redirects
// to https only.
// CURLE_OK, or the first option libcurl refused.
CURLcode ApplySharedOptions(CURL* handle, const std::string& url,
                            const std::shared_ptr<const platform::ca_bundle::Bundle>& extra, const std::string& proxy);

// The protocols a redirect of a transfer that begins at url may go to, as
// ApplySharedOptions sets them: "https" for an https url or one it cannot
// read, else "http,https".
const char* RedirectProtocols(const std::string& url);

// Builds the verification store for extra (null: the system's authorities
// alone) on a thread of its own, so that the first connection finds it
// ready; a connection that comes first waits for it. The thread is joined
// by the next call and at exit.
void PrepareInBackground(const std::shared_ptr<const platform::ca_bundle::Bundle>& extra);

// How many verification stores this process has built: one per distinct
// extra-authority text, by the first connection over TLS that uses it.
size_t VerificationStoresBuilt();

}  // namespace curl_setup
