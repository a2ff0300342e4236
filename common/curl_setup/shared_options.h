// The set-up every libcurl transfer of the product shares, in one place so
// that the request layer, the downloader and any later transfer cannot drift
// apart:
//   - only http and https, for the request and for every redirect;
//   - the peer's certificate and host name verified against the system's
//     CA store plus the caller's extra authorities (a CA bundle as
//     platform/net/ca_bundle.h reads it; one that cannot be used fails every
//     connection, never leaves the system's store alone), kept in one
//     verification store per distinct set of extra authorities that every
//     connection of the process shares (libcurl would otherwise read the
//     system's authorities again for each connection);
//   - the caller's proxy or none at all: an empty proxy also keeps libcurl
//     from taking one from the environment;
//   - no signals, since transfers run on several threads;
//   - a host-name lookup that a stop cut is not waited for (name_resolve.h).
// Callers add their own per-transfer options (url, sinks, time-outs) after.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/ca_bundle.h"

namespace curl_setup {

// Applies the shared options to handle. extra (null: none) is kept and
// proxy copied.
// CURLE_OK, or the first option libcurl refused.
CURLcode ApplySharedOptions(CURL* handle, const std::shared_ptr<const platform::ca_bundle::Bundle>& extra,
                            const std::string& proxy);

// Builds the verification store for extra (null: the system's authorities
// alone) on a thread of its own, so that the first connection finds it
// ready; a connection that comes first waits for it. The thread is joined
// by the next call and at exit.
void PrepareInBackground(const std::shared_ptr<const platform::ca_bundle::Bundle>& extra);

// How many verification stores this process has built: one per distinct
// extra-authority text, by the first connection over TLS that uses it.
size_t VerificationStoresBuilt();

}  // namespace curl_setup
