/*
 * Makes SQLite files in broken or half-finished states and returns their bytes, so a test can
 * compare them or lay them beside another database. DamageRootPage asks SQLite where a table
 * starts, then overwrites that place in the file itself. The journal and log makers bring SQLite
 * to the point where the side file exists and read it there: inside an open transaction, before a
 * connection closes, or after a child process has ended in the middle of a switch. Empty bytes
 * mean that the state was not reached.
 */
#include "testing/damaged_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testing/scoped_root.h"

namespace testing_support {

// Only the first statement of sql is compiled, and it is stepped once. No row and a NULL column
// both give an empty string. The file is opened without the create flag, so a missing one gives an
// error text and no new database.
std::string QueryDatabase(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // Copied before the statement is finalized, which frees the text.
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
      out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  } else {
    out = sqlite3_errmsg(db);
  }
  // A failed open usually leaves a handle too, so it is closed on both paths, after its message
  // has been copied; closing null does nothing.
  sqlite3_close(db);
  return out;
}

void ExecOnDatabase(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
  sqlite3_busy_timeout(db, 30000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string DamageRootPage(const std::filesystem::path& file, const std::string& table) {
  const long page =
      std::atol(QueryDatabase(file, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").c_str());
  const long page_size = std::atol(QueryDatabase(file, "PRAGMA page_size").c_str());
  std::string bytes = ReadHostFile(file);
  // atol makes 0 of an empty answer or of an error text, so an unknown table ends here. Page 1 is
  // refused because it begins with the database's own header.
  if (page < 2 || page_size <= 0 || bytes.size() < static_cast<size_t>(page * page_size)) return {};
  // Pages count from 1: page 3 of 4096-byte pages begins at byte 8192.
  bytes.replace(static_cast<size_t>((page - 1) * page_size), 16, std::string(16, '\xff'));
  WriteHostFile(file, bytes);
  return bytes;
}

// Without syncs SQLite writes the journal's header complete at once, rather than filling it in
// after a sync. The update touches all 100 rows of 500 bytes, so many pages are journaled.
std::string HotJournalOfAnotherDatabase(const std::filesystem::path& other) {
  sqlite3* db = nullptr;
  std::string journal;
  if (sqlite3_open_v2(other.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db,
                   "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
                   "CREATE TABLE t(b BLOB);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                   "INSERT INTO t SELECT randomblob(500) FROM n;"
                   "BEGIN; UPDATE t SET b = randomblob(500);",
                   nullptr, nullptr, nullptr) == SQLITE_OK) {
    // Has to come before the ROLLBACK, which deletes the journal in this mode.
    journal = ReadHostFile(other.string() + "-journal");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  // SQLite does not play back a journal whose first byte is 0, so such a one is no use here.
  if (journal.empty() || journal[0] == '\0') return {};
  return journal;
}

std::string LogOfAnotherDatabase(const std::filesystem::path& other, const std::string& table) {
  sqlite3* db = nullptr;
  std::string log;
  // "notes(body TEXT)" gives "notes"; without a parenthesis the whole string is the name.
  const std::string name = table.substr(0, table.find('('));
  const std::string sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE " + table +
                          "; INSERT INTO " + name + " DEFAULT VALUES;";
  if (sqlite3_open_v2(other.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    // Read while the connection is open. Automatic checkpoints are off and the one on closing is
    // disabled, so the committed row stays in the log.
    log = ReadHostFile(other.string() + "-wal");
  }
  sqlite3_close(db);
  return log;
}

namespace {

// The default file-system layer, except that removing a rollback journal
// ends the process at once: a kill just after the change reached the file.
sqlite3_vfs g_killing_vfs;
// Set only in the child, before the copied layer is registered; DeleteOrDie passes other deletions
// on to it.
sqlite3_vfs* g_default_vfs = nullptr;

int DeleteOrDie(sqlite3_vfs*, const char* name, int sync_folder) {
  const size_t length = std::strlen(name);
  // Ends before the deletion, so the journal stays on disk. _exit skips exit handlers and the
  // flushing of buffers inherited from the parent.
  if (length > 8 && std::strcmp(name + length - 8, "-journal") == 0) _exit(0);
  return g_default_vfs->xDelete(g_default_vfs, name, sync_folder);
}

}  // namespace

// The fork confines the exit to the child. Exit code 0 comes only from DeleteOrDie; any other
// code, or a death by signal, gives an empty result.
std::string JournalOfAKilledSwitchToLog(const std::filesystem::path& database) {
  const pid_t child = fork();
  if (child == 0) {
    g_default_vfs = sqlite3_vfs_find(nullptr);
    g_killing_vfs = *g_default_vfs;
    g_killing_vfs.zName = "killed-at-journal-removal";
    // The copy still holds the default layer's link in SQLite's list, which registering sets anew.
    // It is registered as a non-default layer, so the open below has to name it.
    g_killing_vfs.pNext = nullptr;
    g_killing_vfs.xDelete = DeleteOrDie;
    sqlite3* db = nullptr;
    if (sqlite3_vfs_register(&g_killing_vfs, 0) == SQLITE_OK &&
        sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, g_killing_vfs.zName) ==
            SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    _exit(1);  // the switch never removed a journal
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return ReadHostFile(database.string() + "-journal");
}

}  // namespace testing_support
