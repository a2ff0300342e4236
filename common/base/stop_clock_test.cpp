#include "common/base/stop_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SteadyStopClock, SleepsToTheDeadlineOrEndsAtTheStop) {
  base::StopClock& clock = base::SteadyStopClock();
  const int64_t start = clock.NowNs();
  EXPECT_TRUE(clock.SleepUntil(start + 20'000'000, {}));
  EXPECT_GE(clock.NowNs(), start + 20'000'000);
  // A deadline in the past returns at once.
  EXPECT_TRUE(clock.SleepUntil(start, {}));

  // A stop already requested, and one requested while asleep for an hour.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.SleepUntil(clock.NowNs() + 3'600'000'000'000, stopped.get_token()));
  std::jthread sleeper(
      [&](std::stop_token stop) { EXPECT_FALSE(clock.SleepUntil(clock.NowNs() + 3'600'000'000'000, stop)); });
  sleeper.request_stop();
  sleeper.join();
}

}  // namespace
