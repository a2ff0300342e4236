// The test pieces of test_job.h; built into the test executable only (a
// *_test.cpp file), so the installer library carries no test code.
#include "src/impl/test_job.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "common/sqlite/sqlite_database.h"
#include "platform/files/fs.h"

namespace install_test {

// True as soon as the total stored reaches count, counting notices that came before the call,
// since the predicate is tested before any waiting; false if the timeout passes first.
bool Recording::WaitFor(size_t count, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return notices.size() >= count; });
}

std::vector<InstallNotice> Recording::Notices() {
  std::lock_guard lock(mutex);
  return notices;
}

void RecordingFrontEnd::PostInstallCtrl(const InstallNotice& notice) {
  {
    // Both vectors grow under one lock, so the notice and the thread id pushed by one call share
    // an index.
    std::lock_guard lock(recording_->mutex);
    recording_->notices.push_back(notice);
    recording_->threads.push_back(std::this_thread::get_id());
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex again.
  recording_->changed.notify_all();
}

ScriptJob::ScriptJob(std::weak_ptr<IInstallNotify> notify, Script script, size_t component_count)
    : InstallImpl(std::move(notify)), script_(std::move(script)) {
  components_.resize(component_count);
}

ScriptJob::~ScriptJob() { destroyed->store(true); }

// Reads the table through a read-only connection of its own. An empty map can mean no host path, a
// database that did not open, a failed query or no rows. If a package name comes twice, the later
// row wins.
std::map<std::string, AppInstallState> StoredStates() {
  std::map<std::string, AppInstallState> out;
  const auto path = platform::fs::ToHostPath(GetInstallStatesDbPath());
  sqlite3* db = nullptr;
  if (!path || sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT package_name,install_state FROM install_states", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      out[name] = nlohmann::json::parse(text).get<AppInstallState>();
    }
  }
  // The statement goes first: sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace install_test
