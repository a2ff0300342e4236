// A StopClock for tests: time stands still until the test moves it. A
// thread's sleep ends when Advance reaches its deadline or its stop is
// requested; the test waits for the thread to fall asleep before it moves
// the clock, so every step of the thread happens at a known time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "common/base/stop_clock.h"

namespace testing_support {

class VirtualClock final : public base::StopClock {
 public:
  // Starts at `start_ns` (well above 0 by default, as a steady clock is).
  explicit VirtualClock(int64_t start_ns = 1'000'000'000'000);

  int64_t NowNs() override;
  bool SleepUntil(int64_t deadline_ns, std::stop_token stop) override;

  // Waits (real time, up to the timeout) until `count` sleeps in all have
  // begun since the clock was made and none has ended that Advance has not
  // seen; false at the timeout.
  bool WaitForSleeps(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The deadline of the thread asleep now (the latest when several).
  int64_t SleepingDeadline();
  // Moves the clock to the sleeping thread's deadline and lets it go.
  void AdvanceToDeadline();
  void Advance(int64_t by_ns);
  // How many sleeps have begun.
  int Sleeps();

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  int64_t now_ns_;
  int sleeps_ = 0;
  int asleep_ = 0;
  int64_t deadline_ns_ = 0;
};

}  // namespace testing_support
