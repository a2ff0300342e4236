// The host-name lookup of a libcurl transfer, done where a stop reaches it.
//
// libcurl's own lookup runs on a thread that nothing can interrupt and that
// libcurl joins when the transfer ends, stopped or not: a name server that
// never answers would hold every stop for the resolver's time-outs, and
// each try of a repeated request would start one more such thread. So the
// host a transfer connects to (the url's, or the proxy's when there is one)
// is looked up before the transfer through platform/net/name_lookup.h, which
// runs at most one lookup per host and whose wait ends at a stop, and the
// addresses are handed to libcurl (CURLOPT_RESOLVE), which then looks
// nothing up for that host. The hosts of redirects are still looked up by
// libcurl; every transfer sets CURLOPT_QUICK_EXIT (shared_options.h), so
// that such a lookup cut by a stop is left to end on its own, not joined.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace curl_setup {

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ResolveList = std::unique_ptr<curl_slist, SlistFree>;

// Looks up the host that a transfer of url through proxy (empty: none)
// connects to, waiting until `deadline` at most and while `stopped` (may be
// empty; asked on this thread about every 50 ms) and the process-wide stop
// do not answer true, and gives the handle the addresses found. `list`
// keeps them for as long as the handle may use them. CURLE_OK also when
// there is nothing to look up (an address written as such, a url libcurl
// will refuse itself); else CURLE_COULDNT_RESOLVE_HOST or
// CURLE_COULDNT_RESOLVE_PROXY, CURLE_OPERATION_TIMEDOUT, or
// CURLE_ABORTED_BY_CALLBACK for a stop, as libcurl would have ended it.
CURLcode ResolveBeforeTransfer(CURL* handle, const std::string& url, const std::string& proxy,
                               std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped,
                               ResolveList* list);

}  // namespace curl_setup
