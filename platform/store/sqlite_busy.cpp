#include "platform/store/sqlite_busy.h"

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/process/lock_wait.h"
#include "platform/process/process_stop.h"

namespace platform {
namespace {

// SQLite's own pauses between tries, in milliseconds; the last one repeats.
constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kPauseCount = static_cast<int>(std::size(kPauses));
// What a connection's busy handler knows: its file and its limit. SQLite
// never frees a handler's context, so there is one per file and limit for
// the process's life, which nothing ever frees: a handful of files.
struct BusyContext {
  std::string path;
  int64_t limit_ms;
  LockWaitNaming naming;
};

BusyContext* ContextFor(std::string path, int64_t limit_ms, LockWaitNaming naming) {
  static std::mutex mu;
  static auto* contexts = new std::map<std::tuple<std::string, int64_t, LockWaitNaming>, std::unique_ptr<BusyContext>>;
  std::lock_guard lock(mu);
  auto& context = (*contexts)[{path, limit_ms, naming}];
  if (!context) context.reset(new BusyContext{std::move(path), limit_ms, naming});
  return context.get();
}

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

// SQLite's busy handler: non-zero to try again. `context` is the
// connection's BusyContext.
int OnBusy(void* context, int count) {
  if (ProcessStopRequested()) return 0;
  const auto& busy = *static_cast<const BusyContext*>(context);
  const int64_t waited = WaitedBefore(count);
  const int64_t pause = std::min<int64_t>(kPauses[std::min(count, kPauseCount - 1)], busy.limit_ms - waited);
  if (pause <= 0) return 0;
  if (waited >= kNameHeldFileAfter.count() && !busy.path.empty()) {
    const std::chrono::milliseconds limit(busy.limit_ms);
    if (busy.naming == LockWaitNaming::kOncePerFile) {
      NameHeldFile(busy.path, limit);
    } else if (WaitedBefore(count - 1) < kNameHeldFileAfter.count()) {
      // This wait's first try past the second.
      TellHeldFile(busy.path, limit);
    }
  }
  return PauseUnlessStopped(static_cast<int>(pause)) ? 0 : 1;
}

}  // namespace

void WaitForLocksUntilStop(sqlite3* db, std::chrono::milliseconds limit, LockWaitNaming naming) {
  const char* file = sqlite3_db_filename(db, "main");
  const int64_t ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT32_MAX);
  sqlite3_busy_handler(db, &OnBusy, ContextFor(file != nullptr ? file : "", ms, naming));
}

}  // namespace platform
