#include "platform/desktop/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevated/elevated_env.h"
#include "platform/machine/text.h"
#include "platform/process/process.h"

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

// The xclip to run. An elevated process runs the one of the system's
// folders (with root's own environment, process::CleanEnvironment): one
// that the login user's PATH finds first would be the user's program run as
// root.
std::optional<std::filesystem::path> Tool() {
  if (::geteuid() == 0) return elevated_env::SystemProgram("xclip");
  const char* path = std::getenv("PATH");
  std::string_view dirs = (path && *path) ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::filesystem::path dir(dirs.substr(0, colon));
    if (dir.is_absolute() && ::access((dir / "xclip").c_str(), X_OK) == 0) return dir / "xclip";
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs xclip with the given arguments (as every program of ours is
// started, process::Spawn), its standard input or output joined to
// *our_end (a socket, so a write to a dead reader gives EPIPE rather than
// a signal).
std::optional<process::Process> SpawnXclip(const std::vector<std::string>& args, bool output, int* our_end) {
  const std::optional<std::filesystem::path> program = Tool();
  if (!program) return std::nullopt;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
  process::SpawnOptions options;
  (output ? options.stdout_fd : options.stdin_fd) = sv[1];
  std::vector<std::string> argv{"xclip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<process::Process> child = process::Spawn(*program, argv, options);
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    return std::nullopt;
  }
  *our_end = sv[0];
  return child;
}

// Waits for the child with a deadline; kills it when the deadline passes.
bool WaitExitedZero(process::Process& child) {
  uint32_t code = 0;
  if (child.Wait(kToolTimeout, &code) == process::WaitResult::kExited) return code == 0;
  child.Kill();
  child.Wait(std::nullopt);
  return false;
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
  if (!HasDisplay() || !Tool()) {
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
  int fd = -1;
  std::optional<process::Process> xclip = SpawnXclip({"-selection", "clipboard", "-i"}, /*output=*/false, &fd);
  if (!xclip) return fail(kErrorGenFailure);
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
  if (!WaitExitedZero(*xclip) || !ok) return fail(kErrorGenFailure);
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
  int fd = -1;
  std::optional<process::Process> xclip = SpawnXclip({"-selection", "clipboard", "-o"}, /*output=*/true, &fd);
  if (!xclip) return std::nullopt;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
  if (!WaitExitedZero(*xclip) || !ok) return std::nullopt;
  return out;
}

}  // namespace platform::clipboard
