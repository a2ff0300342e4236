#include "platform/store/sqlite_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace platform::sqlite_files {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ScopedRoot;

// A database holding one row, closed: in WAL mode, or with a rollback
// journal.
void MakeDatabase(const stdfs::path& file, bool wal) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  const std::string sql = std::string("PRAGMA journal_mode=") + (wal ? "WAL" : "DELETE") +
                          ";CREATE TABLE t(x);INSERT INTO t VALUES('kept');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Opens the database and reads its row; the SQLite code of the first step
// that failed (SQLITE_OK when the row was read).
int ReadRow(const stdfs::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      rc = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "kept" ? SQLITE_OK : SQLITE_ERROR;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rc;
}

// What SQLite can meet at a companion's name that no link check refuses
// (SQLite opens its files without following links already): a FIFO, a
// folder, a device.
enum class Planted { kFifo, kFolder, kDevice };

const char* Name(Planted kind) {
  switch (kind) {
    case Planted::kFifo:
      return "FIFO";
    case Planted::kFolder:
      return "folder";
    case Planted::kDevice:
      return "device";
  }
  return "?";
}

// A FIFO, a folder or a device (the null device's numbers) at a companion
// of a database fails the statement as a file SQLite cannot open, at once:
// before, a FIFO at the rollback journal held the reader in open(2) until a
// writer came, which no stop of the process reaches. The database itself is
// untouched, and reads again once the stranger is gone.
TEST(SqliteFiles, WhatIsNoRegularFileAtACompanionFailsTheOpenAtOnce) {
  ASSERT_TRUE(Guard());
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    for (const Planted kind : {Planted::kFifo, Planted::kFolder, Planted::kDevice}) {
      SCOPED_TRACE(std::string(companion) + " as a " + Name(kind));
      if (kind == Planted::kDevice && ::geteuid() != 0) continue;  // mknod needs root
      ScopedRoot root;
      const stdfs::path file = root.path() / "t.db";
      // A rollback journal is looked for in either mode; a log and its
      // index only in WAL mode.
      MakeDatabase(file, std::string(companion) != "-journal");
      const stdfs::path at = file.string() + companion;
      switch (kind) {
        case Planted::kFifo:
          testing_support::Make(testing_support::Odd::kFifo, at);
          break;
        case Planted::kFolder:
          testing_support::Make(testing_support::Odd::kFolder, at);
          break;
        case Planted::kDevice:
          ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
          break;
      }
      const int rc = testing_support::WithoutHanging(at, [&] { return ReadRow(file); });
      EXPECT_EQ(rc, SQLITE_CANTOPEN) << sqlite3_errstr(rc);
      std::error_code ec;
      stdfs::remove_all(at, ec);
      EXPECT_EQ(ReadRow(file), SQLITE_OK);
    }
  }
}

// The companions SQLite makes beside a database that others may read (its
// log and the log's index, a rollback journal) are their owner's alone, so
// that no other user may open one and hold a lock on it; one found open to
// others (an older program's) is made so when SQLite opens it. The
// database itself keeps its mode.
TEST(SqliteFiles, ADatabasesCompanionsAreItsOwnersAlone) {
  ASSERT_TRUE(Guard());
  const struct {
    const char* name;
    bool wal;
    bool older_index;  // a log's index open to others stands there already
    std::vector<const char*> companions;
  } kCases[] = {
      {"a log and its index", true, false, {"-wal", "-shm"}},
      {"an older program's index", true, true, {"-wal", "-shm"}},
      {"a rollback journal", false, false, {"-journal"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    const stdfs::path file = root.path() / "store.db";
    MakeDatabase(file, c.wal);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    if (c.older_index) {
      testing_support::WriteHostFile(file.string() + "-shm", "");
      ASSERT_EQ(::chmod((file.string() + "-shm").c_str(), 0644), 0);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // A change left open: its journal (or the log) stands beside the file.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES('open');", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    for (const char* companion : c.companions) {
      struct stat st {};
      ASSERT_EQ(::lstat((file.string() + companion).c_str(), &st), 0) << companion;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << companion;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(ReadRow(file), SQLITE_OK);
  }
}

}  // namespace
}  // namespace platform::sqlite_files
