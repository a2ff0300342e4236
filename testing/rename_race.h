// The race a move that never replaces guards against, run for real: a
// child process looks for a free name and moves a file there, and between
// the look and the move another party takes the name. The child is traced
// (ptrace) and stopped as it enters its first rename or link system call;
// the test takes the name then, and the child goes on.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

// Runs body in a child process; as the child enters its first rename
// (rename, renameat, renameat2) or link system call, take() runs here.
// Whether take() ran, and the child ended with exit code 0 (body's
// failures are printed in the child and give it exit code 1).
inline bool RaceTheFirstMove(const std::function<void()>& body, const std::function<void()>& take,
                             bool* took = nullptr) {
#if defined(__x86_64__)
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool entering = true;
  bool taken = false;
  int pass_signal = 0;
  for (;;) {
    if (::ptrace(taken ? PTRACE_CONT : PTRACE_SYSCALL, pid, nullptr, pass_signal) != 0) break;
    pass_signal = 0;
    if (::waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      if (WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) pass_signal = WSTOPSIG(status);
      continue;
    }
    if (entering) {
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      switch (regs.orig_rax) {
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_link:
        case SYS_linkat:
          take();
          taken = true;
          break;
        default:
          break;
      }
    }
    entering = !entering;
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (took) *took = taken;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
  (void)body;
  (void)take;
  if (took) *took = false;
  return false;
#endif
}

}  // namespace testing_support
