/*
 * Retries a file lock with growing pauses rather than one blocking call, so that both the deadline
 * and the process stop can end the wait. A long wait passes through a process-wide set of named
 * paths to the handler, an atomic pointer that can be swapped while other threads wait.
 */
#include "platform/process/lock_wait.h"

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/files/lock_file.h"
#include "platform/process/process_stop.h"

namespace platform {
namespace {

void PrintLockWait(const std::string& path, std::chrono::milliseconds limit) {
  // Rounded up, so a limit of 1500 ms reads as 2 s.
  std::fprintf(stderr, "%s is held by another program; waiting up to %lld s\n", path.c_str(),
               static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(limit).count()));
}
std::atomic<LockWaitHandler> g_lock_wait_handler{&PrintLockWait};

// True the first time for a path in the process.
bool FirstWaitOf(const std::string& path) {
  static std::mutex mu;
  // Never deleted, so a thread still waiting during exit finds it intact.
  static auto* named = new std::set<std::string>;
  std::lock_guard lock(mu);
  return named->insert(path).second;
}

}  // namespace

LockWaitHandler SetLockWaitHandler(LockWaitHandler handler) { return g_lock_wait_handler.exchange(handler); }

void TellHeldFile(const std::string& path, std::chrono::milliseconds limit) {
  // A null handler silences the line, yet NameHeldFile still marks the path as named.
  if (const LockWaitHandler handler = g_lock_wait_handler.load()) handler(path, limit);
}

void NameHeldFile(const std::string& path, std::chrono::milliseconds limit) {
  if (FirstWaitOf(path)) TellHeldFile(path, limit);
}

FileLockWait WaitForFileLock(int fd, int operation, const std::string& path, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  // Pauses run 1, 2, 4 up to 64, then stay at 100 ms.
  for (int pause = 1;; pause = std::min(pause * 2, 100)) {
    if (fs::TryFileLock(fd, operation)) return FileLockWait::kTaken;
    if (errno != EWOULDBLOCK && errno != EINTR) return FileLockWait::kFailed;
    const auto now = std::chrono::steady_clock::now();
    // Checked after a try, so a zero limit still gets one attempt.
    if (now >= deadline) return FileLockWait::kHeld;
    if (now - start >= kNameHeldFileAfter) NameHeldFile(path, limit);
    // Rounded up, since a remainder under 1 ms would otherwise become a zero pause.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (WaitForProcessStop(std::min(std::chrono::milliseconds(pause), left))) return FileLockWait::kStopped;
  }
}

}  // namespace platform
