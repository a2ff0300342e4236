// Top-level windows as other processes see them: found by window class and
// sent messages (show, bring to the front, close, private messages), as
// FindWindow, ShowWindow, SetForegroundWindow and PostMessage do on Windows.
//
// A window registers itself under its class in the session's own namespace
// (<root>/kernel/Local-<uid>/windows/<class>/, owner-only): one Unix datagram
// socket per window, named after its process and a counter. Messages are
// fixed-size datagrams; the owner reads them from its message queue in the
// order they arrive and learns the sender's pid from the kernel. Only
// processes of the same user can reach the folder. A window whose process
// died leaves a socket nobody listens on: lookups skip and remove it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::window {

// Message ids in the numbering of the Windows messages they stand for.
inline constexpr uint32_t kMsgClose = 0x0010;     // WM_CLOSE
inline constexpr uint32_t kMsgQuit = 0x0012;      // WM_QUIT
inline constexpr uint32_t kMsgShow = 0x0018;      // ShowWindow; wparam: the show command
inline constexpr uint32_t kMsgActivate = 0x0006;  // SetForegroundWindow
inline constexpr uint32_t kMsgUser = 0x0400;      // WM_USER: private messages from here on

// Show commands of ShowWindow.
inline constexpr int32_t kSwHide = 0;
inline constexpr int32_t kSwShowNormal = 1;
inline constexpr int32_t kSwMinimize = 6;
inline constexpr int32_t kSwRestore = 9;

struct Message {
  uint32_t id = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  int32_t sender_pid = 0;  // filled on receipt
};

// A window of another process (or of this one), as a lookup found it.
struct Handle {
  std::filesystem::path socket;
  int32_t pid = 0;
};

// A window class name: 1 to 64 characters of ASCII letters, digits, '_', '-'
// and '.', not "." or "..".
bool IsValidClassName(std::u16string_view class_name);

// A window this process owns. Move-only; destroying it unregisters it.
class Window {
 public:
  // Registers a top-level window of the class; nullopt when the class name
  // is invalid or the socket cannot be made.
  static std::optional<Window> Create(std::u16string_view class_name);

  Window(Window&& other) noexcept;
  Window& operator=(Window&& other) noexcept;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  Handle handle() const { return {path_, pid_}; }

  // The next message, waiting at most `timeout` (none: until one comes).
  // nullopt when the wait ran out or the window is gone.
  std::optional<Message> GetMessage(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // What ShowWindow and SetForegroundWindow last asked of this window, as
  // its message loop applied them (see Apply).
  int32_t show_state() const { return show_state_; }
  bool foreground() const { return foreground_; }
  // Applies a show or activate message to the window's state; true when the
  // message was one of these.
  bool Apply(const Message& message);

 private:
  Window() = default;
  void Close();

  int fd_ = -1;
  std::filesystem::path path_;
  int32_t pid_ = 0;
  int32_t show_state_ = kSwHide;
  bool foreground_ = false;
};

// The first live window of the class (any title); nullopt when there is none.
std::optional<Handle> FindWindow(std::u16string_view class_name);

// Queues a message for the window; false when it is gone or its queue is full.
bool PostMessage(const Handle& window, uint32_t id, uint64_t wparam = 0, uint64_t lparam = 0);
bool ShowWindow(const Handle& window, int32_t show_command);
bool SetForegroundWindow(const Handle& window);

}  // namespace platform::window
