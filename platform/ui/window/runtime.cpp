// The part of every runtime that is not the back end's: the one runtime of
// the process, its loops, the posted-message queue and the screen facts.
#include <mutex>
#include <vector>

#include "platform/ui/core/log.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/window/queue.h"

namespace platform::ui {

namespace {

std::mutex g_current_mutex;
Runtime* g_current = nullptr;

std::mutex g_screen_mutex;
std::optional<ScreenFacts> g_screen;

}  // namespace

std::optional<ScreenFacts> CurrentScreenFacts() {
  std::lock_guard lock(g_screen_mutex);
  return g_screen;
}

void Runtime::PublishScreen(std::optional<ScreenFacts> facts) {
  std::lock_guard lock(g_screen_mutex);
  g_screen = facts;
}

Runtime::Runtime() : queue_(std::make_shared<Queue>()), thread_(std::this_thread::get_id()) {
  queue_->runtime = this;
  std::lock_guard lock(g_current_mutex);
  if (g_current) Log("a second window runtime replaces the first");
  g_current = this;
}

void Runtime::Detach() {
  std::deque<std::pair<std::shared_ptr<detail::Mailbox>, Message>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->runtime = nullptr;
    dropped.swap(queue_->messages);
  }
  // `dropped` frees the records outside the lock: a record's destructor may
  // post again.
}

Runtime::~Runtime() {
  Detach();
  PublishScreen(std::nullopt);
  std::lock_guard lock(g_current_mutex);
  if (g_current == this) g_current = nullptr;
}

Runtime* Runtime::Current() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

bool Runtime::OnWindowThread() const { return std::this_thread::get_id() == thread_; }

void Runtime::RunUntil(const std::function<bool()>& done) {
  ++loop_depth_;
  while (!done() && !queue_->quit.load()) Iterate();
  // The quit ends every loop on the way out, as a re-posted quit message
  // does, and is spent once the outermost one has returned.
  if (--loop_depth_ == 0) queue_->quit.store(false);
}

void Runtime::PostQuit() {
  std::lock_guard lock(queue_->mutex);
  queue_->quit.store(true);
  if (queue_->runtime) {
    queue_->woken = true;
    queue_->wake.notify_all();
    Wake();
  }
}

bool Runtime::HasPosted() const {
  std::lock_guard lock(queue_->mutex);
  return !queue_->messages.empty();
}

bool Runtime::DispatchOne() {
  std::shared_ptr<detail::Mailbox> box;
  Message message;
  Window* window = nullptr;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->messages.empty()) return false;
    box = std::move(queue_->messages.front().first);
    message = std::move(queue_->messages.front().second);
    queue_->messages.pop_front();
    window = box->window;
  }
  // Only the window thread destroys windows, so the pointer holds here.
  if (window) window->HandleMessage(message);
  return true;
}

bool WindowHandle::Post(uint32_t id, Payload payload) const {
  if (!box_) return false;
  {
    std::lock_guard lock(box_->queue->mutex);
    Runtime* runtime = box_->queue->runtime;
    if (box_->window && runtime) {
      box_->queue->messages.emplace_back(box_, Message{id, std::move(payload)});
      box_->queue->woken = true;
      box_->queue->wake.notify_all();
      // Under the lock: the runtime cannot be destroyed meanwhile.
      runtime->ScheduleDispatch();
      return true;
    }
  }
  return false;  // the record is freed here, outside the lock
}

bool WindowHandle::Close(int code) const { return Post(kMessageClose, Payload(std::make_unique<int>(code))); }

bool WindowHandle::IsAlive() const {
  if (!box_) return false;
  std::lock_guard lock(box_->queue->mutex);
  return box_->window != nullptr;
}

}  // namespace platform::ui
