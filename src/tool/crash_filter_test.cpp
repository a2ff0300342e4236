#include "src/tool/crash_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "testing/scoped_root.h"

namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

// A child with the filter installed dies of the signal; the log gets one
// line and the parent still sees the signal as the cause of death.
TEST(CrashFilter, WritesOneLineAndDiesOfTheSameSignal) {
  ScopedRoot root;
  struct Case {
    int signal;
    const char* name;
    bool by_abort;
  } cases[] = {{SIGSEGV, "SIGSEGV", false}, {SIGBUS, "SIGBUS", false}, {SIGFPE, "SIGFPE", false},
               {SIGILL, "SIGILL", false},   {SIGABRT, "SIGABRT", true}};
  for (const auto& c : cases) {
    const auto log = root.path() / (std::string(c.name) + ".log");
    testing_support::WriteHostFile(log, "earlier line\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      if (!InstallCrashFilter(fd)) ::_exit(3);
      if (c.by_abort) std::abort();
      ::raise(c.signal);
      ::_exit(4);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    const std::string text = ReadHostFile(log);
    const std::regex line("earlier line\n\\[crash\\] fatal signal " + std::to_string(c.signal) + " \\(" + c.name +
                          "\\) in thread \\d+( at 0x[0-9a-f]+)?\n");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
}

TEST(CrashFilter, RefusesWithoutALog) { EXPECT_FALSE(InstallCrashFilter(-1)); }

}  // namespace
