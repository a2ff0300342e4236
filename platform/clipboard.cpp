#include "platform/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevated_env.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace platform::clipboard {
namespace {

constexpr size_t kMaxChars = size_t{64} << 20;
constexpr size_t kMaxReadBytes = size_t{64} << 20;
constexpr auto kToolTimeout = std::chrono::seconds(10);

struct State {
  std::mutex mu;
  bool open = false;
};
State& GetState() {
  static State state;
  return state;
}

bool HasDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// An elevated process runs the xclip of the system's folders with root's
// own environment: one that the login user's PATH finds first would be the
// user's program run as root.
bool Elevated() { return ::geteuid() == 0; }

bool ToolFound() {
  if (Elevated()) return elevated_env::SystemProgram("xclip").has_value();
  const char* path = std::getenv("PATH");
  std::string_view dirs = (path && *path) ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/xclip").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

// Runs xclip with the given arguments, its standard input or output joined
// to *our_end (a socket, so a write to a dead reader gives EPIPE rather than
// a signal). Returns the pid or -1.
pid_t SpawnXclip(const char* const* argv, bool output, int* our_end) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ENOENT;
  if (!Elevated()) {
    rc = posix_spawnp(&pid, "xclip", &fa, nullptr, const_cast<char* const*>(argv), environ);
  } else if (const auto program = elevated_env::SystemProgram("xclip")) {
    const std::vector<std::string> env = process::CleanEnvironment();
    std::vector<char*> c_env;
    for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);
    rc = posix_spawn(&pid, program->c_str(), &fa, nullptr, const_cast<char* const*>(argv), c_env.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return -1;
  }
  *our_end = sv[0];
  return pid;
}

// Waits for the child with a deadline; kills it when the deadline passes.
bool WaitExitedZero(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  if (pidfd < 0) {  // a kernel without pidfds: wait without a deadline
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

BlockPtr Alloc(size_t chars, int32_t* error) {
  if (chars == 0 || chars > kMaxChars) {
    if (error) *error = kErrorNotEnoughMemory;
    return nullptr;
  }
  return std::make_unique<Block>(chars);
}

bool Open(int32_t* error) {
  if (!HasDisplay() || !ToolFound()) {
    if (error) *error = kErrorNotSupported;
    return false;
  }
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.open) {
    if (error) *error = kErrorAccessDenied;
    return false;
  }
  s.open = true;
  return true;
}

void Close() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.open = false;
}

bool SetText(BlockPtr* block, int32_t* error) {
  auto fail = [&](int32_t code) {
    if (error) *error = code;
    return false;
  };
  {
    State& s = GetState();
    std::lock_guard lock(s.mu);
    if (!s.open) return fail(kErrorClipboardNotOpen);
  }
  if (!block || !*block) return fail(kErrorGenFailure);
  const std::u16string_view text((*block)->data(), (*block)->size());
  const std::string utf8 = text::Utf16ToUtf8(text.substr(0, text.find(u'\0')));
  const char* const argv[] = {"xclip", "-selection", "clipboard", "-i", nullptr};
  int fd = -1;
  const pid_t pid = SpawnXclip(argv, /*output=*/false, &fd);
  if (pid < 0) return fail(kErrorGenFailure);
  size_t done = 0;
  bool ok = true;
  while (done < utf8.size()) {
    const ssize_t n = ::send(fd, utf8.data() + done, utf8.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // xclip reads everything, then leaves a child behind that serves the text
  // and exits itself.
  if (!WaitExitedZero(pid) || !ok) return fail(kErrorGenFailure);
  // The xclip that exited has handed the text to a child of its own, which
  // takes the selection a moment later; until then the previous owner still
  // answers. Wait (bounded) until the clipboard serves our text, so a reader
  // right after this call never gets the old one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (ReadText() != utf8 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  block->reset();  // the clipboard holds the text now
  return true;
}

std::optional<std::string> ReadText() {
  if (!HasDisplay()) return std::nullopt;
  const char* const argv[] = {"xclip", "-selection", "clipboard", "-o", nullptr};
  int fd = -1;
  const pid_t pid = SpawnXclip(argv, /*output=*/true, &fd);
  if (pid < 0) return std::nullopt;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxReadBytes) {
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!WaitExitedZero(pid) || !ok) return std::nullopt;
  return out;
}

}  // namespace platform::clipboard
