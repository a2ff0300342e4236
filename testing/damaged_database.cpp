#include "testing/damaged_database.h"

#include <sqlite3.h>

#include <cstdlib>

#include "testing/scoped_root.h"

namespace testing_support {

std::string QueryDatabase(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
      out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  } else {
    out = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return out;
}

std::string DamageRootPage(const std::filesystem::path& file, const std::string& table) {
  const long page = std::atol(QueryDatabase(file, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").c_str());
  const long page_size = std::atol(QueryDatabase(file, "PRAGMA page_size").c_str());
  std::string bytes = ReadHostFile(file);
  if (page < 2 || page_size <= 0 || bytes.size() < static_cast<size_t>(page * page_size)) return {};
  bytes.replace(static_cast<size_t>((page - 1) * page_size), 16, std::string(16, '\xff'));
  WriteHostFile(file, bytes);
  return bytes;
}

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
    journal = ReadHostFile(other.string() + "-journal");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  if (journal.empty() || journal[0] == '\0') return {};
  return journal;
}

}  // namespace testing_support
