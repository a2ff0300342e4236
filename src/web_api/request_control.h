// How the install job's web requests wait and end: each request has a
// connect limit and a total limit, the pauses between its tries go through
// an injectable sleeper, and a stop ends the pauses, the running transfer
// (web_client::curl::ScopedAbortCheck) and every further try at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/retry.h"

namespace web_api {

// Limits of a web-API post: a server that accepts and never answers holds
// its caller no longer than this.
inline constexpr uint32_t kPostConnectLimitMs = 5000;
inline constexpr uint32_t kPostTotalLimitMs = 10000;
// Limits of a file download (the newer installer, a few MiB).
inline constexpr uint32_t kDownloadConnectLimitMs = 5000;
inline constexpr uint32_t kDownloadTotalLimitMs = 15 * 60 * 1000;

struct RequestControl {
  // True once the job is stopped; empty: never.
  std::function<bool()> stopped;
  // Waits between tries; the job's sleeper returns early when it stops.
  base::RetrySleeper sleeper = base::SleepSteady;

  bool IsStopped() const { return stopped && stopped(); }
};

// "https://<host><path>" with the deployment's production host, or its test
// host while the API debug switch is on.
std::string WebApiUrl(std::string_view path);

// True for an absolute http or https URL (scheme in any case); the only
// kinds a download may follow.
bool IsHttpUrl(std::string_view url);

}  // namespace web_api
