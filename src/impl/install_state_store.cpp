#include "src/impl/install_state_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

#include "common/sqlite/sqlite_database.h"
#include "platform/store/sqlite_busy.h"

namespace {

constexpr std::array<std::string_view, 8> kFinishedStatuses = {
    "complete",     "BeginInstall", "Installing",     "Installed",
    "InstallError", "BeginLaunch",  "CompleteLaunch", "LaunchError",
};

// Stored as they stand.
constexpr std::array<std::string_view, 2> kKeptStatuses = {"Installed", "paused"};
// The app is there: stored as "Installed".
constexpr std::array<std::string_view, 5> kInstalledStatuses = {
    "NeedUpdate", "BeginLaunch", "CompleteLaunch", "LaunchError", "NoNeedUpdate",
};
// An install or uninstall that did not end: stored as "paused".
constexpr std::array<std::string_view, 9> kPausedStatuses = {
    "BeginInstall",   "InstallError", "Installing", "BeginUninstall", "UnInstalling",
    "UnInstallError", "active",       "error",      "complete",
};

// What StoreInstallState wrote last, by package.
struct LastStored {
  std::mutex mutex;
  std::map<std::string, std::string> status;
};

LastStored& GetLastStored() {
  static LastStored last;
  return last;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

void ForceFinishedPercent(AppInstallState& state) {
  if (OneOf(kFinishedStatuses, state.status)) state.percent = "1.0";
}

std::optional<AppInstallState> NormalizeStoredInstallState(const AppInstallState& state) {
  AppInstallState stored = state;
  ForceFinishedPercent(stored);
  if (OneOf(kKeptStatuses, state.status)) return stored;
  if (OneOf(kInstalledStatuses, state.status)) {
    stored.status = "Installed";
    return stored;
  }
  if (OneOf(kPausedStatuses, state.status)) {
    stored.status = "paused";
    return stored;
  }
  return std::nullopt;
}

bool StoreInstallState(const AppInstallState& state, DbFailure* failure) {
  const std::optional<AppInstallState> stored = NormalizeStoredInstallState(state);
  if (!stored) return true;
  // One connection per call: the download stage and the install thread
  // report at the same time, and SQLite's locking orders their writes.
  SqliteDatabase database;
  database.Initialize(GetInstallStatesDbPath(), kInstallStatesTableStatement);
  // A run writes states now and then, and another program holding the file
  // costs each write its whole wait: each wait past a second is named, not
  // only the file's first.
  if (database.db) {
    platform::WaitForLocksUntilStop(database.db->getHandle(), std::chrono::milliseconds(kBusyTimeoutMs),
                                    platform::LockWaitNaming::kEachWait);
  }
  if (!WriteInstallState(database, *stored, failure)) return false;
  LastStored& last = GetLastStored();
  std::lock_guard lock(last.mutex);
  last.status[stored->pkgname] = stored->status;
  return true;
}

std::optional<std::string> LastStoredStatus(const std::string& package_name) {
  LastStored& last = GetLastStored();
  std::lock_guard lock(last.mutex);
  const auto it = last.status.find(package_name);
  if (it == last.status.end()) return std::nullopt;
  return it->second;
}
