#include "src/tool/crash_filter.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log/logger.h"
#include "platform/fs.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

std::atomic<int> g_log_fd{-1};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

// Appends text to buf at *pos, never past size - 1.
void Append(char* buf, size_t size, size_t* pos, const char* text) {
  while (*text && *pos + 1 < size) buf[(*pos)++] = *text++;
}

void AppendNumber(char* buf, size_t size, size_t* pos, unsigned long long value, unsigned base) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value && n < sizeof(digits));
  while (n && *pos + 1 < size) buf[(*pos)++] = digits[--n];
}

}  // namespace

void OnUnhandledException(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  const int fd = g_log_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char line[160];
    size_t pos = 0;
    Append(line, sizeof(line), &pos, "[crash] fatal signal ");
    AppendNumber(line, sizeof(line), &pos, static_cast<unsigned>(signal), 10);
    Append(line, sizeof(line), &pos, " (");
    Append(line, sizeof(line), &pos, SignalName(signal));
    Append(line, sizeof(line), &pos, ") in thread ");
    AppendNumber(line, sizeof(line), &pos, static_cast<unsigned long long>(::syscall(SYS_gettid)), 10);
    if (info && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL)) {
      Append(line, sizeof(line), &pos, " at 0x");
      AppendNumber(line, sizeof(line), &pos, reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    line[pos++] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, line, pos);
  }
  errno = saved_errno;
  // The handler was reset to the default on entry (SA_RESETHAND); the signal
  // raised again stays pending until this handler returns and then ends the
  // process. A fault re-raises by itself when its instruction runs again.
  ::raise(signal);
}

bool InstallCrashFilter(int log_fd) {
  if (log_fd < 0) return false;
  const int previous = g_log_fd.exchange(log_fd);
  if (previous >= 0 && previous != log_fd) ::close(previous);

  // An alternate stack for the handler, so that it can run after a stack
  // overflow. It lives for the rest of the process.
  static char* alternate_stack = nullptr;
  if (!alternate_stack) {
    const size_t size = 64 * 1024;
    alternate_stack = static_cast<char*>(std::malloc(size));
    if (alternate_stack) {
      stack_t ss{};
      ss.ss_sp = alternate_stack;
      ss.ss_size = size;
      ::sigaltstack(&ss, nullptr);
    }
  }

  bool ok = true;
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnUnhandledException;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
  }
  return ok;
}

bool InstallCrashFilter() {
  const std::u16string path = Logger::GetInstance()->log_path();
  if (path.empty()) return false;
  const int fd = platform::fs::Open(path, O_WRONLY | O_APPEND);
  return InstallCrashFilter(fd);
}
