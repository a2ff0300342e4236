// The install window as other processes see it: the registration a second
// installer finds and raises, and the listener for a self-updated child's
// signal (install_window.h).
#include <unistd.h>

#include <chrono>

#include "common/log/logger.h"
#include "src/wrapper/install_window.h"

namespace {

// Window messages that carry another process's request (60 and up: the
// window's other messages stay below).
constexpr uint32_t kWmOuterShow = platform::ui::kMessageUser + 60;
constexpr uint32_t kWmOuterActivate = platform::ui::kMessageUser + 61;

// Payload of both request messages. The reader thread allocates one per message and moves it into
// the post, so the handler gets the sender's values without touching outer_window_.
struct OuterRequest {
  int64_t show_command = 0;
  int32_t sender_pid = 0;
};

// Total over whatever number another process sends: a value outside the four cases, such as -1,
// becomes kShow, so an odd request still shows the window.
platform::ui::ShowCommand ToShowCommand(int64_t sw) {
  switch (sw) {
    case platform::window::kSwHide:
      return platform::ui::ShowCommand::kHide;
    case platform::window::kSwMinimize:
      return platform::ui::ShowCommand::kMinimize;
    case platform::window::kSwShowNormal:
    case platform::window::kSwRestore:
      return platform::ui::ShowCommand::kShowNormal;
    default:
      return platform::ui::ShowCommand::kShow;
  }
}

}  // namespace

std::optional<ChildHandOver> InstallWindow::StartChildHandOver() {
  const uint64_t id = static_cast<uint64_t>(::getpid());
  const platform::ui::WindowHandle target = Handle();
  // The callback holds a copy of the window handle, not the window, and does nothing but post to
  // it.
  auto listener = std::make_unique<child_handover::Listener>(
      id, child_handover::NewToken(), [target] { target.Post(kWmChildInstallerNotifyWindowClose); });
  if (!listener->Start()) {
    LogCallSite("the hand-over listener could not start")();
    return std::nullopt;
  }
  // Only a listener that has started replaces handover_; after a failed start the previous one
  // stays. The returned id and token are the pair this listener was built with.
  std::lock_guard lock(outer_mutex_);
  handover_ = std::move(listener);
  return ChildHandOver{id, handover_->token()};
}

void InstallWindow::ExpectChild(int32_t pid) {
  std::lock_guard lock(outer_mutex_);
  // Without a successful StartChildHandOver there is no listener, and the pid is dropped.
  if (handover_) handover_->ExpectChild(pid);
}

// Empty before registration, after a failed one, and from the first step of UnregisterOuterWindow
// on.
std::optional<platform::window::Handle> InstallWindow::GetWindowHandle() {
  std::lock_guard lock(outer_mutex_);
  return outer_handle_;
}

void InstallWindow::RegisterOuterWindow() {
  if (outer_window_) return;
  outer_window_ = platform::window::Window::Create(kInstallWindowClass);
  if (!outer_window_) {
    LogCallSite("the window could not be registered; it cannot be raised by others")();
    return;
  }
  {
    std::lock_guard lock(outer_mutex_);
    outer_handle_ = outer_window_->handle();
  }
  // Cleared before the thread starts: UnregisterOuterWindow leaves it true, and a reader started
  // again would end at its first check.
  outer_stop_.store(false);
  outer_reader_ = std::thread(&InstallWindow::ReadOuterWindow, this);
}

// The order matters. The handle is withdrawn first so that GetWindowHandle stops giving it out,
// then the reader is joined, and only then is the window destroyed, because the reader uses
// outer_window_ without the lock. Without a registration each step does nothing harmful.
void InstallWindow::UnregisterOuterWindow() {
  {
    std::lock_guard lock(outer_mutex_);
    outer_handle_.reset();
  }
  outer_stop_.store(true);
  if (outer_reader_.joinable()) outer_reader_.join();
  outer_window_.reset();
}

void InstallWindow::ReadOuterWindow() {
  const platform::ui::WindowHandle target = Handle();
  // The reader owns no control: it only posts, and a post to a window that
  // is gone is dropped.
  while (!outer_stop_.load()) {
    // The 200 ms limit bounds the join in UnregisterOuterWindow: an idle reader gets back to
    // outer_stop_ about five times a second.
    const auto message = outer_window_->GetMessage(std::chrono::milliseconds(200));
    if (!message) continue;
    auto request =
        std::make_unique<OuterRequest>(OuterRequest{static_cast<int64_t>(message->wparam), message->sender_pid});
    if (message->id == platform::window::kMsgShow) {
      target.Post(kWmOuterShow, std::move(request));
    } else if (message->id == platform::window::kMsgActivate) {
      target.Post(kWmOuterActivate, std::move(request));
    } else {
      LogCallSite("window message {} from process {} ignored")(message->id, message->sender_pid);
    }
  }
}

bool InstallWindow::HandleCustomMessage(platform::ui::Message& message) {
  if (message.id == kWmOuterShow || message.id == kWmOuterActivate) {
    const OuterRequest* request = message.payload.Get<OuterRequest>();
    // A request without its payload still counts as handled, so the base class never sees these
    // two ids.
    if (!request) return true;
    if (message.id == kWmOuterShow) {
      ShowWindow(ToShowCommand(request->show_command));
      LogCallSite("window shown (show command {}) at the request of process {}")(request->show_command,
                                                                                 request->sender_pid);
    } else {
      BringToFront();
      LogCallSite("window brought to the front at the request of process {}")(request->sender_pid);
    }
    return true;
  }
  return InstallUI::HandleCustomMessage(message);
}
