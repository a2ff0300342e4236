/*
 * Starts a throwaway X server for a test and runs X client tools against it. The constructor
 * spawns Xvfb, reads the display number it reports through a pipe, and only then points DISPLAY at
 * it, so a failed start leaves DISPLAY alone and a reason in `error_`. The destructor stops the
 * server and puts the earlier DISPLAY back.
 */
#include "testing/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testing_support {

ScopedXvfb::ScopedXvfb() {
  if (const char* d = std::getenv("DISPLAY")) previous_ = d;
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe";
    return;
  }
  platform::process::SpawnOptions options;
  options.stdout_fd = fds[1];
  // -displayfd: Xvfb takes the first free display and writes its number
  // once it accepts clients, so nothing here waits on a guess.
  int spawn_error = 0;
  server_ = platform::process::Spawn(
      "/usr/bin/Xvfb", {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
      options, &spawn_error);
  // With the parent's copy of the write end closed, an Xvfb that dies early shows up as end of
  // file in the loop below instead of a 30-second wait.
  close(fds[1]);
  if (!server_) {
    error_ = "Xvfb cannot start (errno " + std::to_string(spawn_error) + ")";
    close(fds[0]);
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in slices of at most one second so the deadline is tested again between them.
    if (poll(&p, 1, 1000) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The newline marks a whole number; digits without it may be cut short and are refused. "99\n"
  // becomes ":99".
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not report its display";
    server_->Kill();
    server_->Wait(std::chrono::seconds(10));
    server_.reset();
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  setenv("DISPLAY", display_.c_str(), 1);
}

ScopedXvfb::~ScopedXvfb() {
  if (server_) {
    server_->Kill();
    server_->Wait(std::chrono::seconds(10));
  }
  if (previous_) {
    setenv("DISPLAY", previous_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

std::optional<int> RunXTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::process::Spawn("/usr/bin/" + tool, argv);
  if (!child) return std::nullopt;
  uint32_t code = 0;
  // `code` is read only after kExited; a tool still running after 30 seconds is killed.
  if (child->Wait(std::chrono::seconds(30), &code) != platform::process::WaitResult::kExited) {
    child->Kill();
    child->Wait(std::chrono::seconds(5));
    return std::nullopt;
  }
  return static_cast<int>(code);
}

}  // namespace testing_support
