/*
 * Runs a callable a bounded number of times with a pause after each failure; an empty sleeper
 * falls back to the steady-clock sleep.
 */
#include "common/base/retry.h"

#include <thread>

namespace base {

void SleepSteady(std::chrono::milliseconds duration) {
  // The end is fixed once, so a wake-up before it sleeps only for the remainder.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

bool Retry(std::function<bool()> fn, int32_t count, int32_t interval_ms, const RetrySleeper& sleeper) {
  if (!fn) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (fn()) return true;
    if (interval_ms > 0) {
      if (sleeper) {
        sleeper(std::chrono::milliseconds(interval_ms));
      } else {
        SleepSteady(std::chrono::milliseconds(interval_ms));
      }
    }
  }
  return false;
}

}  // namespace base
