#include "platform/sqlite_busy.h"

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/process_stop.h"

namespace platform {
namespace {

// SQLite's own pauses between tries, in milliseconds; the last one repeats.
constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kPauseCount = static_cast<int>(std::size(kPauses));

// The pauses before try `count`, added up.
int64_t WaitedBefore(int count) {
  int64_t total = 0;
  for (int i = 0; i < count && i < kPauseCount; ++i) total += kPauses[i];
  if (count > kPauseCount) total += int64_t{kPauses[kPauseCount - 1]} * (count - kPauseCount);
  return total;
}

// Waits `ms` or until the stop is requested; true when stopped.
bool PauseUnlessStopped(int ms) {
  const int fd = ProcessStopFd();
  if (fd < 0) return WaitForProcessStop(std::chrono::milliseconds(ms));
  pollfd stop{fd, POLLIN, 0};
  // A signal cuts the pause short: the statement only tries again sooner.
  return ::poll(&stop, 1, ms) == 1 || ProcessStopRequested();
}

// SQLite's busy handler: non-zero to try again. `context` carries the limit.
int OnBusy(void* context, int count) {
  if (ProcessStopRequested()) return 0;
  const int64_t limit = reinterpret_cast<intptr_t>(context);
  const int64_t waited = WaitedBefore(count);
  const int64_t pause = std::min<int64_t>(kPauses[std::min(count, kPauseCount - 1)], limit - waited);
  if (pause <= 0) return 0;
  return PauseUnlessStopped(static_cast<int>(pause)) ? 0 : 1;
}

}  // namespace

void WaitForLocksUntilStop(sqlite3* db, std::chrono::milliseconds limit) {
  // The limit rides in the handler's context: nothing to keep alive beside
  // the connection.
  const auto ms = static_cast<intptr_t>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT32_MAX));
  sqlite3_busy_handler(db, &OnBusy, reinterpret_cast<void*>(ms));
}

}  // namespace platform
