// The process's one stop. Every source of a stop requests it (a stop
// signal, the SDK's stop, the user's quit, a newer installer taking over);
// every wait that a stop must end watches it: web requests and their name
// lookups, modal loops, waits on peers. A wait that watches this cannot miss
// a stop that was requested before it began, since the stop stays requested.
// It says nothing of the run's exit code, which each source decides apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

// Requests the stop. Safe from any thread; not from a signal handler.
void RequestProcessStop();

// Whether the stop was requested. Safe from any thread.
bool ProcessStopRequested();

// A descriptor that becomes readable once the stop is requested and stays
// readable, for poll() beside other descriptors. Never read from it.
int ProcessStopFd();

// Waits until the stop is requested or the time is up; true when stopped.
bool WaitForProcessStop(std::chrono::milliseconds limit);

// Calls `callback` once when the stop is requested, on the requesting
// thread, or at once on the calling thread when it already was. The id
// given back removes it; RemoveProcessStopCallback returns after a call of
// it in progress on another thread has returned.
using ProcessStopCallbackId = std::uint64_t;
ProcessStopCallbackId AddProcessStopCallback(std::function<void()> callback);
void RemoveProcessStopCallback(ProcessStopCallbackId id);

// Keeps a callback for as long as the object lives.
class ScopedProcessStopCallback {
 public:
  explicit ScopedProcessStopCallback(std::function<void()> callback)
      : id_(AddProcessStopCallback(std::move(callback))) {}
  ~ScopedProcessStopCallback() { RemoveProcessStopCallback(id_); }
  ScopedProcessStopCallback(const ScopedProcessStopCallback&) = delete;
  ScopedProcessStopCallback& operator=(const ScopedProcessStopCallback&) = delete;

 private:
  ProcessStopCallbackId id_;
};

// Tests only: takes the stop back, so that one test process can run a stop
// more than once.
void ResetProcessStopForTesting();

}  // namespace platform
