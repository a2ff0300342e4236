// The threads on which received messages and queries are handled. Each
// packet gets a thread of its own, as before, but none is detached: the
// threads are counted here, finished ones are joined as new ones start, and
// JoinAll (run when the endpoint closes) waits for every one still running,
// so no handler outlives the objects it was registered for.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ipc {

class HandlerThreads {
 public:
  HandlerThreads() = default;
  ~HandlerThreads();  // joins what is left
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Runs fn on a new thread; false when no thread could be started. What
  // fn throws ends fn, not the process.
  bool Start(std::function<void()> fn);
  // Waits for every started thread and joins it. A handler that closes the
  // endpoint itself is not waited for by its own thread (it is detached
  // then, being on its way out).
  void JoinAll();
  // Threads started and not yet joined.
  size_t count() const;

 private:
  struct Slot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapFinishedLocked();

  mutable std::mutex mu_;
  std::list<Slot> threads_;
};

}  // namespace ipc
