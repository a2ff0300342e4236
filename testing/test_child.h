// Starting the test peer NuvarelTestChild.exe (testing/test_child) and
// talking to it through its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace testing_support {

// build/bin/NuvarelTestChild.exe.
std::filesystem::path TestChildPath();

// build/bin/NuvarelInstaller: the installer as it ships.
std::filesystem::path InstallerPath();

// build/bin/test_build/NuvarelInstaller: the installer as end-to-end tests
// build it, whose wait bounds the NUVAREL_TEST_*_MS variables of its
// environment set (src/test_build/main.cpp).
std::filesystem::path InstallerTestBuildPath();

// A running test child whose standard output is a pipe to us.
struct TestChild {
  platform::process::Process process;
  int stdout_fd = -1;

  TestChild() = default;
  TestChild(TestChild&& other) noexcept;
  TestChild& operator=(TestChild&&) = delete;
  ~TestChild();  // kills the child if it still runs

  // The next line it prints, without the newline; nullopt when it ends its
  // output or the deadline passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string buffer_;
};

// The environment for a program a test starts, as the desktop session
// starts it: the session's (the NUVAREL_ settings included; also when the
// test runs as root, whose own children get root's fixed one), plus the
// sanitizers' settings (their suppressions, stopping at the first report),
// the test's choice of no accessibility bridge, and the login user that
// sudo or pkexec would name (SUDO_UID, PKEXEC_UID) when the test names one,
// and the desktop scale a test sets (GDK_SCALE).
std::vector<std::string> ChildEnvironment();

// Starts `program` with `args` after argv[0] (its path) in ChildEnvironment(),
// its output and errors those of the test; nullopt when it cannot start.
std::optional<platform::process::Process> StartProgram(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);

// Starts `program` with `args` after argv[0] (its path) as sudo starts it for
// the login user `user`: ChildEnvironment() with SUDO_UID, then `env` ("NAME=
// value" replaces the variable, "NAME" removes it); its standard error on
// `stderr_fd`.
std::optional<platform::process::Process> StartAsSudoDoes(uid_t user, const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env, int stderr_fd = 2);

// Runs the program `start` starts with its standard error on the descriptor
// it is given, to its end (a failure of the test after 3 minutes): its exit
// code, and in *err what it wrote to standard error.
int RunToEndReadingStderr(const std::function<std::optional<platform::process::Process>(int stderr_fd)>& start,
                          std::string* err);

// Starts `program` (the test child or a copy of it) with the arguments after
// argv[0]; argv[0] is the program path unless given.
std::optional<TestChild> StartTestChild(const std::vector<std::string>& args,
                                        const std::filesystem::path& program = TestChildPath(),
                                        std::optional<std::string> argv0 = std::nullopt);

}  // namespace testing_support
