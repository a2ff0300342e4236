#include "common/base/stop_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {
namespace {

class SteadyClock final : public StopClock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool SleepUntil(int64_t deadline_ns, std::stop_token stop) override {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing else notifies cv: only the stop request or the deadline end the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

StopClock& SteadyStopClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace base
