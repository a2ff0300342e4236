/*
 * Starts programs for tests with the environment ChildEnvironment builds, and reads the standard
 * output of those started by StartTestChild. That function makes a pipe, gives the write end to
 * the child and keeps the read end in a TestChild, whose ReadLine cuts the stream into lines and
 * whose destructor kills a child still running. StartAsSudoDoes edits the environment for a login
 * user, and RunToEndReadingStderr supplies a descriptor that such a start can take for standard
 * error.
 */
#include "testing/test_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "testing/scoped_root.h"

namespace testing_support {

std::filesystem::path TestChildPath() {
#ifdef NUVAREL_BIN_DIR
  return std::filesystem::path(NUVAREL_BIN_DIR) / "NuvarelTestChild.exe";
#else
  return std::filesystem::path("NuvarelTestChild.exe");
#endif
}

std::filesystem::path InstallerPath() {
#ifdef NUVAREL_BIN_DIR
  return std::filesystem::path(NUVAREL_BIN_DIR) / "NuvarelInstaller";
#else
  return "NuvarelInstaller";
#endif
}

std::filesystem::path InstallerTestBuildPath() {
#ifdef NUVAREL_BIN_DIR
  return std::filesystem::path(NUVAREL_BIN_DIR) / "test_build" / "NuvarelInstaller";
#else
  return std::filesystem::path("test_build") / "NuvarelInstaller";
#endif
}

TestChild::TestChild(TestChild&& other) noexcept
    : process(std::move(other.process)), stdout_fd(other.stdout_fd), buffer_(std::move(other.buffer_)) {
  // Otherwise the destructor of the moved-from object would close the pipe the new owner reads.
  other.stdout_fd = -1;
}

TestChild::~TestChild() {
  if (process.valid() && process.IsRunning()) {
    process.Kill();
    process.Wait(std::chrono::seconds(30));
  }
  if (stdout_fd >= 0) ::close(stdout_fd);
}

std::optional<std::string> TestChild::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line already received is
    // returned even with a timeout of 0. One read may bring part of a line or several: "rea" and
    // then "dy\nacq" yields "ready" and keeps "acq" for the next call.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal cut the wait short; the loop works out the remaining time anew.
    if (r < 0 && errno == EINTR) continue;
    // On a timeout, a partial line stays in buffer_, and a later call can complete it.
    if (r <= 0) return std::nullopt;
    char buf[256];
    const ssize_t n = ::read(stdout_fd, buf, sizeof buf);
    // At the end of output, text without a final newline is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> environment = platform::process::SessionEnvironment();
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "NO_AT_BRIDGE", "SUDO_UID",
                           "PKEXEC_UID", "GDK_SCALE"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

std::optional<platform::process::Process> StartProgram(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::SpawnOptions options;
  options.environment = ChildEnvironment();
  return platform::process::Spawn(program, argv, options);
}

std::optional<platform::process::Process> StartAsSudoDoes(uid_t user, const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env, int stderr_fd) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::SpawnOptions options;
  options.environment = ChildEnvironment();
  // ChildEnvironment may have copied the test's own SUDO_UID; it goes first, so that the program
  // does not get two.
  std::erase_if(*options.environment, [](const std::string& kept) { return kept.starts_with("SUDO_UID="); });
  options.environment->push_back("SUDO_UID=" + std::to_string(user));
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    // "GDK_SCALE=2" and plain "GDK_SCALE" both give the prefix "GDK_SCALE=", and its entry is
    // removed; only the first form adds a new one. The "=" in the prefix spares longer names that
    // begin alike. As this runs after SUDO_UID is set, `env` can replace or remove that too.
    const std::string name = e.substr(0, eq) + "=";
    std::erase_if(*options.environment, [&](const std::string& kept) { return kept.starts_with(name); });
    if (eq != std::string::npos) options.environment->push_back(e);
  }
  options.stderr_fd = stderr_fd;
  return platform::process::Spawn(program, argv, options);
}

int RunToEndReadingStderr(const std::function<std::optional<platform::process::Process>(int stderr_fd)>& start,
                          std::string* err) {
  std::string err_file = "/tmp/nuvarel-stderr-XXXXXX";
  // A file rather than a pipe: nobody reads until the program has ended, and a full pipe would
  // block it. mkstemp writes the chosen name into err_file.
  const int fd = ::mkstemp(err_file.data());
  EXPECT_GE(fd, 0);
  auto child = start(fd);
  ::close(fd);
  // Stays 0 when nothing starts, so only the failed expectation tells that from an exit with 0.
  uint32_t code = 0;
  EXPECT_TRUE(child);
  if (child) {
    EXPECT_EQ(child->Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  }
  *err = ReadHostFile(err_file);
  ::unlink(err_file.c_str());
  return static_cast<int>(code);
}

std::optional<TestChild> StartTestChild(const std::vector<std::string>& args, const std::filesystem::path& program,
                                        std::optional<std::string> argv0) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. ReadLine sees the end
  // of output only when no write end is open, which is also why ours is closed after the spawn.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> argv{argv0 ? *argv0 : program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::SpawnOptions options;
  options.stdout_fd = fds[1];
  // The sanitizers' settings go on and the child's reports reach the test's
  // output: without them a finding in the child is only an exit code of 1.
  options.stderr_fd = STDERR_FILENO;
  options.environment = ChildEnvironment();
  auto process = platform::process::Spawn(program, argv, options);
  ::close(fds[1]);
  if (!process) {
    ::close(fds[0]);
    return std::nullopt;
  }
  TestChild child;
  child.process = std::move(*process);
  child.stdout_fd = fds[0];
  return child;
}

}  // namespace testing_support
