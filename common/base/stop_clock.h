// A steady clock in nanoseconds whose sleeps end early when a stop is
// requested. Threads that wait between attempts take one, so that a stop
// never waits out a sleep and tests can run such a thread on a virtual
// clock (testing/virtual_clock.h).
#pragma once

#include <cstdint>
#include <stop_token>

namespace base {

class StopClock {
 public:
  virtual ~StopClock() = default;
  // Nanoseconds on the clock; only grows.
  virtual int64_t NowNs() = 0;
  // Sleeps until NowNs() reaches the deadline or a stop is requested on the
  // token; false when the stop ended it (also when it was requested before).
  virtual bool SleepUntil(int64_t deadline_ns, std::stop_token stop) = 0;
};

// std::chrono::steady_clock; the same object for the whole process.
StopClock& SteadyStopClock();

}  // namespace base
