/*
 * Makes one blocking libcurl request and keeps both its result code and the HTTP status. ProbeUrl
 * resolves the host first and transfers second, both under one deadline, while AbortOnStop polls
 * for a stop during the transfer. A failed step skips the later ones, and its code still reaches
 * the outcome.
 */
#include "src/impl/download_probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/curl_setup/name_resolve.h"
#include "common/curl_setup/shared_options.h"
#include "common/deployment/deployment_settings.h"
#include "platform/process/process_stop.h"

namespace {

// Probes are rare: the probe waits at most this long for the headers.
constexpr long kProbeTimeoutMs = 30000;

// libcurl takes a count other than the one it passed as a write error, so the full size is
// returned.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The caller's stop beside the process stop.
bool Stopped(const std::function<bool()>& stopped) {
  return platform::ProcessStopRequested() || (stopped && stopped());
}

// A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK.
int AbortOnStop(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Stopped(*static_cast<const std::function<bool()>*>(stopped)) ? 1 : 0;
}

}  // namespace

ProbeOutcome ProbeUrl(const std::string& url, const std::function<bool()>& stopped) {
  ProbeOutcome outcome;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    outcome.curl_code = CURLE_FAILED_INIT;
    return outcome;
  }
  CURL* curl = handle.get();
  CURLcode code = curl_setup::ApplySharedOptions(curl, url, deployment::ExtraAuthorities(), "");
  if (code == CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    // The caller's stop and the process stop end the probe, its host's
    // lookup included.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
    curl_setup::ResolveList resolved;
    code = curl_setup::ResolveBeforeTransfer(curl, url, "", deadline, stopped, &resolved);
    if (code == CURLE_OK) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The transfer gets what the lookup left: after 12 s of lookup, 18000 ms. The floor of 1
      // matters because libcurl reads 0 as no timeout at all.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
      // Without this libcurl never calls the progress function, and a stop would go unseen during
      // the transfer.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortOnStop);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopped);
      code = curl_easy_perform(curl);
    }
  }
  long status = 0;
  // After followed redirects this is the last response's status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  outcome.curl_code = code;
  outcome.http_status = static_cast<int32_t>(status);
  return outcome;
}
