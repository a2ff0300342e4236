// The posted-message queue of a runtime and the mailbox each window is
// reached by. Other threads touch only these, under the queue's mutex; the
// window thread takes messages out one at a time, so a handler that runs a
// nested loop leaves the rest to that loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/ui/ui_window.h"

namespace platform::ui {

namespace detail {
struct Mailbox {
  std::shared_ptr<Runtime::Queue> queue;
  Window* window = nullptr;  // under queue->mutex; null once the window is gone
};
}  // namespace detail

struct Runtime::Queue {
  std::mutex mutex;
  // The headless loop waits here for posts from other threads.
  std::condition_variable wake;
  bool woken = false;
  std::deque<std::pair<std::shared_ptr<detail::Mailbox>, Message>> messages;
  Runtime* runtime = nullptr;  // under mutex; null once the runtime is gone
  std::atomic<bool> quit{false};
};

}  // namespace platform::ui
