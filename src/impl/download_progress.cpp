/*
 * Limits how often progress goes out and turns byte counts into one component's shown percent and
 * the finished fraction of the whole list.
 */
#include "src/impl/download_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

ProgressThrottle::ProgressThrottle(Clock clock) : clock_(std::move(clock)) {}

ProgressThrottle& ProgressThrottle::Process() {
  static ProgressThrottle throttle;
  return throttle;
}

int64_t ProgressThrottle::SystemTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

bool ProgressThrottle::Pass() {
  const int64_t now = clock_();
  if (!started_.exchange(true)) {
    last_ = now;
    return false;
  }
  int64_t last = last_.load();
  // Progress task and install thread may both ask: one of them wins.
  do {
    if (now - last < kInterval) return false;
  } while (!last_.compare_exchange_weak(last, now));
  return true;
}

double ShownPercent(int64_t total, int64_t downloaded, double allowance) {
  double real = 0;
  if (total > 0 && downloaded > 0) {
    real = std::min(static_cast<double>(downloaded) * 100 / static_cast<double>(total), 100.0);
  }
  const double shown = real + allowance;
  // With an allowance of 3, a real 90 shows 93, but a real 97 stays 97 because the sum of 100
  // exceeds 98.
  return shown > 98.0 ? real : shown;
}

double OverallFraction(double percent, uint64_t size, uint64_t finished, uint64_t total) {
  if (total == 0) return 0;
  const double share = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  // 50 percent of 200 bytes on top of 300 finished gives 400; over a total of 1000 that is 0.4.
  const double done = share / 100 * static_cast<double>(size) + static_cast<double>(finished);
  return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}
