/*
 * Runs each handler on its own thread and lists that thread beside a shared flag, raised once the
 * handler has ended. Starting a thread first joins those whose flag is up; closing takes the whole
 * list and joins what it holds.
 */
#include "common/ipc/handler_threads.h"

#include <atomic>
#include <system_error>

namespace ipc {

HandlerThreads::~HandlerThreads() { JoinAll(); }

bool HandlerThreads::Start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  ReapFinishedLocked();
  try {
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (...) {
                            // A failing handler ends its own work, not the process.
                          }
                          // Stands after the try block, so a handler that threw is reaped as well.
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void HandlerThreads::ReapFinishedLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();  // it has returned from fn: the join is immediate
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void HandlerThreads::JoinAll() {
  // Repeats until the list is empty, because a handler being waited for may start another thread.
  // The joins run without mu_, which Start needs.
  for (;;) {
    std::list<Slot> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (Slot& slot : taken) {
      // A thread cannot join itself: join would throw std::system_error.
      if (slot.thread.get_id() == std::this_thread::get_id()) {
        slot.thread.detach();
      } else {
        slot.thread.join();
      }
    }
  }
}

size_t HandlerThreads::count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace ipc
