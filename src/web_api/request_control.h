// How the install job's web requests wait and end: each libcurl transfer
// has a connect limit and a total limit, the pauses between its tries go
// through an injectable sleeper, and a stop ends the pauses, the running
// transfer (web_client::curl::ScopedAbortCheck) and every further try at
// once; a stopped request is not repeated over the fallback transport
// (web_client::winhttp), which keeps its own time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/retry.h"

namespace web_api {

// Milliseconds a libcurl transfer may take to connect and in all.
struct Limits {
  uint32_t connect_ms = 0;
  uint32_t total_ms = 0;
};
// A web-API post: a server that accepts and never answers holds its caller
// no longer than this.
inline constexpr Limits kPostLimits{5000, 10000};
// A file download (the newer installer, a few MiB).
inline constexpr Limits kDownloadLimits{5000, 15 * 60 * 1000};

struct RequestControl {
  // True once the job is stopped; empty: never.
  std::function<bool()> stopped;
  // Waits between tries; the job's sleeper returns early when it stops.
  base::RetrySleeper sleeper = base::SleepSteady;
  Limits post_limits = kPostLimits;
  Limits download_limits = kDownloadLimits;

  bool IsStopped() const { return stopped && stopped(); }
};

// True for an absolute http or https URL (scheme in any case); the only
// kinds a download may follow.
bool IsHttpUrl(std::string_view url);

}  // namespace web_api
