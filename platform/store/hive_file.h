// The hive file under the registry's keys and values: the open connection
// (Hive), the SQLite statement and write transaction both sides use, and
// the process's open hive of a root. hive_file.cpp opens, judges, locks and
// sets aside the file; registry.cpp reads and changes the keys and values
// in it. Internal to platform/store: callers use registry.h.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/store/registry.h"

namespace platform::registry {

// One open hive file. The connection is used by one thread at a time; db
// is null once CloseHives has closed it.
struct Hive {
  ~Hive() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  std::mutex mu;
  sqlite3* db = nullptr;
  bool read_only = false;
  // The file the connection was opened on, to notice a replaced file.
  dev_t dev = 0;
  ino_t ino = 0;
  bool mode_read_only = false;
  // Root's hive in a registry folder of root's alone, opened by another
  // user's program: read as it stands, never written.
  bool roots = false;
  // Why a hive whose mode lets it be written was opened only for reading.
  std::optional<HiveProblem> problem;
  // Opened only for reading because another program held it past the wait.
  bool held = false;
  // The last change of this process failed because another program held
  // the hive's write lock past the wait (or the stop ended the wait).
  bool change_met_lock = false;
};

// A prepared statement with its values bound one by one.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  Statement& Bind(int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Statement& Bind(std::string_view text) {
    if (ok()) rc_ = sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(std::string_view bytes) {
    // A zero-length blob needs a non-null pointer, else it binds NULL.
    if (ok()) {
      rc_ = sqlite3_bind_blob(stmt_, ++index_, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    if (!ok()) return rc_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::string Blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int index_ = 0;
};

inline int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// BEGIN IMMEDIATE takes the write lock up front (waiting through the busy
// timeout), so a change never fails half-way on a lock upgrade.
class WriteTransaction {
 public:
  explicit WriteTransaction(Hive& hive) : hive_(hive), db_(hive.db) {
    rc_ = Exec(db_, "BEGIN IMMEDIATE");
    hive_.change_met_lock = MetLock(rc_);
  }
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !done_) Exec(db_, "ROLLBACK");
  }
  int rc() const { return rc_; }
  int Commit() {
    done_ = true;
    const int rc = Exec(db_, "COMMIT");
    if (rc != SQLITE_OK) {
      hive_.change_met_lock = MetLock(rc);
      Exec(db_, "ROLLBACK");
      return rc;
    }
    // Fold the change into the hive file now: a copy of the .db alone, or
    // a lost -wal, must still hold what this (or an ended) process wrote.
    // Passive: never waits for readers; what they still need is folded by
    // the next write or the last connection's close.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc;
  }

 private:
  static bool MetLock(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

  Hive& hive_;
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

// The open hive of the root (opened when it is not yet); null when it
// cannot be opened, why in *problem (when given).
std::shared_ptr<Hive> GetHive(Root root, HiveProblem* problem = nullptr);

}  // namespace platform::registry
