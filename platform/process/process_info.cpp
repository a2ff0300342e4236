/*
 * Asks the kernel which executable, process and thread is running.
 */
#include "platform/process/process_info.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/fs.h"

namespace platform::process_info {

std::u16string ExecutablePath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path.
  if (ec) return {};
  return fs::ToWindowsPath(exe);
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() {
  // Fixed for the thread's life, so each thread asks only once.
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace platform::process_info
