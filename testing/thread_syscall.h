// Which system call a thread of this process is blocked in, read from
// /proc: for a test that must act only once another thread has begun a wait.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

namespace testing_support {

// The calling thread's id.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `tid` of this process is blocked in one of `calls`
// (system call numbers, SYS_poll and the like). False while it runs on a
// processor or is blocked elsewhere; nullopt when the system does not show
// it (no /proc, no permission).
inline std::optional<bool> BlockedIn(pid_t tid, std::initializer_list<long> calls) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first)) return std::nullopt;
  if (first.empty() || first[0] < '0' || first[0] > '9') return false;  // "running", or "-1": no call
  const long number = std::strtol(first.c_str(), nullptr, 10);
  for (const long call : calls) {
    if (number == call) return true;
  }
  return false;
}

// Whether the thread is asleep in a timed pause, whatever waits it out: a
// poll on a descriptor or a plain sleep.
inline std::optional<bool> AsleepInAPause(pid_t tid) {
  return BlockedIn(tid, {SYS_poll, SYS_ppoll, SYS_nanosleep, SYS_clock_nanosleep});
}

}  // namespace testing_support
