// The download stage's shown progress: how often a report goes out, a
// component's shown percent and the share of the whole list that is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// At most one progress report every 500 ms. The first call only starts the
// clock (it is never reported). The clock answers 100-ns ticks.
class ProgressThrottle {
 public:
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kInterval = 5'000'000;  // 500 ms in 100-ns ticks

  explicit ProgressThrottle(Clock clock = SystemTicks);
  // The process-wide throttle every job's progress goes through.
  static ProgressThrottle& Process();
  static int64_t SystemTicks();

  // True when a report may go out now (and counts it as sent).
  bool Pass();

 private:
  Clock clock_;
  std::atomic<bool> started_{false};
  std::atomic<int64_t> last_{0};
};

// A component's shown percent from the downloader's counts (total -1 when
// unknown): the real share, 0 to 100, plus the stall allowance unless the
// sum exceeds 98.
double ShownPercent(int64_t total, int64_t downloaded, double allowance);

// The share of the whole list that is done, 0 to 1: `percent` of a
// component of `size` bytes on top of the finished bytes, over the total.
double OverallFraction(double percent, uint64_t size, uint64_t finished, uint64_t total);
