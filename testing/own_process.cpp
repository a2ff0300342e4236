/*
 * Gives a gtest case a process of its own by starting this same program again with a filter naming
 * that case. The child has one test to run, so AloneInItsProcess returns true there and the body
 * runs. The parent waits, turns a nonzero exit code into a failure and gets false.
 */
#include "testing/own_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.h"

extern char** environ;

namespace testing_support {

bool AloneInItsProcess() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() <= 1) return true;
  const auto* test = unit->current_test_info();
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> argv{self.string(),
                                      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  platform::process::SpawnOptions options;
  options.environment.emplace();
  for (char** e = environ; *e; ++e) options.environment->push_back(*e);
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  // Flushed so that output buffered here comes before the child's on the shared descriptors.
  std::fflush(stdout);
  std::fflush(stderr);
  auto child = platform::process::Spawn(self, argv, options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << self << " for " << argv[1];
    return false;
  }
  uint32_t code = 0;
  const auto ended = child->Wait(std::nullopt, &code);
  EXPECT_EQ(ended, platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u) << "the test failed in its own process (its output is above)";
  return false;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace testing_support
