// Usage: NuvarelWindowPeer <mutex full name or "-"> <window class>
// Prints "ready" once the mutex is held and the window registered ("exists"
// when the mutex is held by another, "failed" when either cannot be made).
#include <cstdio>
#include <string>

#include "platform/desktop/window.h"
#include "platform/process/kernel.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mutex_name = argv[1];
  const std::string class_name = argv[2];
  platform::kernel::MutexHandle mutex;
  if (mutex_name != "-") {
    auto created = platform::kernel::CreateNamedMutex(mutex_name);
    if (created.status != platform::kernel::CreateStatus::kCreated) {
      std::printf("%s\n", created.status == platform::kernel::CreateStatus::kAlreadyExists ? "exists" : "failed");
      return 1;
    }
    mutex = std::move(created.handle);
  }
  auto window = platform::window::Window::Create(std::u16string(class_name.begin(), class_name.end()));
  if (!window) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (auto message = window->GetMessage()) {
    if (message->id == platform::window::kMsgShow) {
      std::printf("show %llu %d\n", static_cast<unsigned long long>(message->wparam), message->sender_pid);
    } else if (message->id == platform::window::kMsgActivate) {
      std::printf("activate %d\n", message->sender_pid);
    } else if (message->id == platform::window::kMsgClose) {
      break;
    }
    std::fflush(stdout);
  }
  return 0;
}
