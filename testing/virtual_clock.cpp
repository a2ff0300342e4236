/*
 * Keeps a hand-moved time behind one mutex and one condition variable. A sleeper publishes its
 * deadline and counts itself before it waits, so a test can wait for that sleep, read the deadline
 * and move the time, which wakes the sleeper to compare again.
 */
#include "testing/virtual_clock.h"

namespace testing_support {

VirtualClock::VirtualClock(int64_t start_ns) : now_ns_(start_ns) {}

int64_t VirtualClock::NowNs() {
  std::lock_guard lock(mu_);
  return now_ns_;
}

bool VirtualClock::SleepUntil(int64_t deadline_ns, std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++sleeps_;
  ++asleep_;
  deadline_ns_ = deadline_ns;
  changed_.notify_all();
  const bool reached = changed_.wait(lock, stop, [&] { return now_ns_ >= deadline_ns; });
  --asleep_;
  changed_.notify_all();
  return reached && !stop.stop_requested();
}

bool VirtualClock::WaitForSleeps(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The total alone would also be met by sleeps that have already ended.
  return changed_.wait_for(lock, timeout, [&] { return sleeps_ >= count && asleep_ > 0; });
}

int64_t VirtualClock::SleepingDeadline() {
  std::lock_guard lock(mu_);
  return deadline_ns_;
}

void VirtualClock::AdvanceToDeadline() {
  {
    std::lock_guard lock(mu_);
    // Time never runs back here: with a deadline of 5 and a time of 8 it stays 8.
    if (deadline_ns_ > now_ns_) now_ns_ = deadline_ns_;
  }
  changed_.notify_all();
}

void VirtualClock::Advance(int64_t by_ns) {
  {
    std::lock_guard lock(mu_);
    now_ns_ += by_ns;
  }
  changed_.notify_all();
}

int VirtualClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace testing_support
