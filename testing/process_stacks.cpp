/*
 * Describes the threads of a process from its task folder in /proc and adds backtraces when gdb
 * can be run.
 */
#include "testing/process_stacks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace testing_support {
namespace {

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The command's standard output, at most `limit` bytes.
std::string Output(const std::string& command, size_t limit) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    // Reading goes on past the limit, so that the command can finish instead of blocking on a full
    // pipe.
    if (out.size() < limit) out.append(buffer, std::min(n, limit - out.size()));
  }
  ::pclose(pipe);
  return out;
}

}  // namespace

std::string ProcessStacks(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::string out;
  // With the error code, a folder that is gone gives an empty loop rather than an exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    out += "\n  thread " + task.path().filename().string() + " " + FirstLine(task.path() / "comm") + ": " +
           FirstLine(task.path() / "wchan");
  }
  if (out.empty()) return out;
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    // The time limit bounds a debugger that hangs; grep keeps the thread headings and their
    // frames.
    out += "\n" + Output("timeout 120 /usr/bin/gdb -batch -nx -p " + std::to_string(pid) +
                             " -ex 'thread apply all bt 30' 2>/dev/null | grep -E '^(Thread|#)'",
                         64 * 1024);
  }
  return "\nthreads of " + std::to_string(pid) + ":" + out;
}

}  // namespace testing_support
