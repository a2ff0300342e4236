#include "platform/process/process_stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> requested{false};
  int fd = -1;  // an eventfd, written once when the stop is requested
  ProcessStopCallbackId next_id = 1;
  std::map<ProcessStopCallbackId, std::function<void()>> callbacks;  // guarded by mutex
  // The callback being called and the thread calling it, so that removing it
  // waits for the call unless the caller is that thread.
  ProcessStopCallbackId running = 0;
  std::thread::id running_thread;

  State() { fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
};

State& GetState() {
  // Never destroyed: threads still running at exit may look at it.
  static State* state = new State;
  return *state;
}

}  // namespace

void RequestProcessStop() {
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  if (s.requested.exchange(true)) return;
  if (s.fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(s.fd, &one, sizeof one);
  }
  s.changed.notify_all();
  // Each callback is called with the lock released; one removed meanwhile is
  // not called.
  ProcessStopCallbackId last = 0;
  for (;;) {
    auto it = s.callbacks.upper_bound(last);
    if (it == s.callbacks.end()) break;
    last = it->first;
    std::function<void()> callback = it->second;
    s.running = last;
    s.running_thread = std::this_thread::get_id();
    lock.unlock();
    callback();
    lock.lock();
    s.running = 0;
    s.changed.notify_all();
  }
}

bool ProcessStopRequested() { return GetState().requested.load(); }

int ProcessStopFd() { return GetState().fd; }

bool WaitForProcessStop(std::chrono::milliseconds limit) {
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.requested.load(); });
}

ProcessStopCallbackId AddProcessStopCallback(std::function<void()> callback) {
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  const ProcessStopCallbackId id = s.next_id++;
  if (s.requested.load()) {
    lock.unlock();
    if (callback) callback();
    return id;
  }
  s.callbacks.emplace(id, std::move(callback));
  return id;
}

void RemoveProcessStopCallback(ProcessStopCallbackId id) {
  State& s = GetState();
  std::unique_lock lock(s.mutex);
  s.callbacks.erase(id);
  if (s.running_thread != std::this_thread::get_id()) {
    s.changed.wait(lock, [&] { return s.running != id; });
  }
}

void ResetProcessStopForTesting() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.requested.store(false);
  if (s.fd >= 0) {
    std::uint64_t value = 0;
    (void)!::read(s.fd, &value, sizeof value);
  }
}

}  // namespace platform
