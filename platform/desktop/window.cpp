/*
 * Registers windows as Unix datagram sockets, one file per window in a folder per class, so that
 * other processes find and message them through the file system. Creating a window binds its
 * socket there; a lookup lists the folder and probes each socket by connecting. Posting packs a
 * message into 24 bytes and sends it to the socket's path, where the kernel queues it until the
 * owner reads and decodes it. A show or activate message changes the window's state when the owner
 * passes it to Apply, not when it is received.
 */
#include "platform/desktop/window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/access/who_may_change.h"
#include "platform/process/kernel.h"

namespace platform::window {
namespace {

constexpr uint32_t kMagic = 0x314d574e;  // "NWM1"
// Magic 4, id 4, wparam 8 and lparam 8 bytes, at offsets 0, 4, 8 and 16. PostMessage and
// GetMessage must keep to the same layout.
constexpr size_t kWireSize = 24;

// Keeps two windows of one process from sharing a socket path: process 1234 gets 1234-0.sock, then
// 1234-1.sock, whatever their classes.
std::atomic<uint32_t> g_window_counter{0};

// The name becomes a path component, so it is checked first: a slash or ".." would lead out of the
// windows folder.
std::optional<std::filesystem::path> ClassFolder(std::u16string_view class_name, bool create) {
  if (!IsValidClassName(class_name)) return std::nullopt;
  auto ns = kernel::NamespaceFolder(kernel::Namespace::kLocal, create);
  if (!ns) return std::nullopt;
  std::string name(class_name.begin(), class_name.end());  // ASCII only, checked above
  const auto windows = *ns / "windows";
  const auto folder = windows / name;
  if (create) {
    // The parent comes first: mkdir makes one level at a time, and the parent is judged before
    // anything is made in it.
    for (const auto& dir : {windows, folder}) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
      // Made or found, it is used only when nobody besides the run may
      // change it: a link, another's folder or one with an ACL is refused.
      if (!access::JudgeAt(AT_FDCWD, dir.c_str(), ::geteuid(), access::Kind::kFolder)) return std::nullopt;
    }
  }
  // Without create, the folder may not exist; callers have to cope with that.
  return folder;
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un* address) {
  const std::string& text = path.native();
  // The terminating zero must fit too: with Linux's 108 bytes, the longest path is 107.
  if (text.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Lowest byte first whatever the machine's byte order: 0x0018 in 4 bytes becomes 18 00 00 00.
void Put(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  // Widened before the shift, which reaches 56 bits for an 8-byte value, more than an int holds.
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

// Sends one datagram; errno tells a window that is gone (ECONNREFUSED,
// ENOENT) from a full queue (EAGAIN).
bool SendTo(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // close may overwrite errno, which callers use to tell why the send failed.
  const int error = errno;
  ::close(fd);
  errno = error;
  return sent == static_cast<ssize_t>(size);
}

// Whether a socket is bound at the path: a connect succeeds only then.
bool IsListening(const std::filesystem::path& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket sends nothing, so the probe leaves no message in the window's
  // queue.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// Reads the digits before the dash: "1234-0.sock" gives 1234. A name that starts with no digit
// gives 0.
int32_t PidOfEntry(const std::string& name) {
  int32_t pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    // Stops before the next step could overflow: from 100000000, the largest result is 1000000009,
    // which still fits.
    if (pid > 100000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

bool IsValidClassName(std::u16string_view class_name) {
  if (class_name.empty() || class_name.size() > 64 || class_name == u"." || class_name == u"..") return false;
  return std::all_of(class_name.begin(), class_name.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-' ||
           c == u'.';
  });
}

std::optional<Window> Window::Create(std::u16string_view class_name) {
  auto folder = ClassFolder(class_name, true);
  if (!folder) return std::nullopt;
  Window window;
  window.pid_ = static_cast<int32_t>(::getpid());
  window.path_ =
      *folder / (std::to_string(window.pid_) + "-" + std::to_string(g_window_counter.fetch_add(1)) + ".sock");
  sockaddr_un address;
  if (!FillAddress(window.path_, &address)) return std::nullopt;
  window.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (window.fd_ < 0) return std::nullopt;
  ::unlink(window.path_.c_str());  // a leftover of an earlier process with our pid
  if (::bind(window.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    window.Close();
    return std::nullopt;
  }
  ::chmod(window.path_.c_str(), 0600);
  // Makes the kernel attach the sender's pid and uid to what arrives; GetMessage drops a datagram
  // that lacks them.
  const int on = 1;
  ::setsockopt(window.fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  return window;
}

// The member initialisers have set fd_ to -1 by now, so the Close inside the assignment finds
// nothing to release.
Window::Window(Window&& other) noexcept { *this = std::move(other); }

Window& Window::operator=(Window&& other) noexcept {
  if (this != &other) {
    // The window held so far is unregistered before its descriptor and path are overwritten.
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    pid_ = other.pid_;
    show_state_ = other.show_state_;
    foreground_ = other.foreground_;
    // Leaves the source owning nothing, so its destructor does not remove the socket that has just
    // moved here.
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

Window::~Window() { Close(); }

void Window::Close() {
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<Message> Window::GetMessage(std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) return std::nullopt;
  // Fixed once, so that signals and dropped datagrams do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped because poll takes a negative time as no limit. With a timeout of 0 the queue is
      // still looked at once.
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;

    // One byte more than a message, so that a longer datagram gives 25 and fails the size check
    // instead of passing as 24.
    uint8_t data[kWireSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof(data)};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd_, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    // Only whole messages of this user's processes count; anything else is dropped.
    if (got != static_cast<ssize_t>(kWireSize) || (header.msg_flags & MSG_TRUNC) || !sender ||
        sender->uid != ::geteuid() || Get(data, 4) != kMagic) {
      continue;
    }
    Message message;
    message.id = static_cast<uint32_t>(Get(data + 4, 4));
    message.wparam = Get(data + 8, 8);
    message.lparam = Get(data + 16, 8);
    message.sender_pid = sender->pid;
    return message;
  }
}

bool Window::Apply(const Message& message) {
  if (message.id == kMsgShow) {
    // Undoes ShowWindow's widening: the low 32 bits give back the command, a negative one
    // included.
    show_state_ = static_cast<int32_t>(message.wparam);
    return true;
  }
  if (message.id == kMsgActivate) {
    foreground_ = true;
    return true;
  }
  return false;
}

std::optional<Handle> FindWindow(std::u16string_view class_name) {
  auto folder = ClassFolder(class_name, false);
  if (!folder) return std::nullopt;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // A missing folder sets ec and yields no entries. The paths are collected first, so that
  // removing dead sockets below does not disturb the listing.
  for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) entries.push_back(entry.path());
  // Orders by name as text, not by age or number: 1000-0.sock comes before 999-0.sock.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    struct stat st {};
    // lstat does not follow links, so a link to a socket is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (IsListening(path)) return Handle{path, PidOfEntry(path.filename().string())};
    if (errno == ECONNREFUSED) ::unlink(path.c_str());  // its window's process is gone
  }
  return std::nullopt;
}

// True means the kernel has queued the message, not that the owner has read it.
bool PostMessage(const Handle& window, uint32_t id, uint64_t wparam, uint64_t lparam) {
  uint8_t data[kWireSize];
  Put(data, kMagic, 4);
  Put(data + 4, id, 4);
  Put(data + 8, wparam, 8);
  Put(data + 16, lparam, 8);
  return SendTo(window.socket, data, sizeof(data));
}

bool ShowWindow(const Handle& window, int32_t show_command) {
  return PostMessage(window, kMsgShow, static_cast<uint64_t>(static_cast<int64_t>(show_command)));
}

bool SetForegroundWindow(const Handle& window) { return PostMessage(window, kMsgActivate); }

}  // namespace platform::window
