// The installer's thin layer over SQLite: one database file with its shared
// connection, the key/value settings table "configs" (Configs.db, and the
// OEM table on OTable.db) and the install-state store (install_states.db).
//
// The engine's other programs open the same files, so the table statements
// and column formats are a shared format. No failure leaves this layer as an
// exception: operations answer false, an empty result or nothing, and each
// place where a failure can occur reports it once per process (a copy of the
// database under the client's "logs" folder, a log line and the event
// "operate_database").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

struct AppInstallState;

inline constexpr char kConfigsTableStatement[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,"
    "value TEXT,encrypt int,json_data TEXT)";
inline constexpr char kInstallStatesTableStatement[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
    "varchar(256) unique,install_state TEXT)";

// How long a statement (opening and set-up included) waits for a lock that
// another connection holds before it fails as busy; the process stop ends
// the wait at once (platform/store/sqlite_busy.h).
inline constexpr int kBusyTimeoutMs = 5000;

// The operation codes of the "operate_database" event ("scene").
enum DbOperation : int32_t {
  kDbSetup = 1,
  kDbWrite = 2,
  kDbDelete = 4,
  kDbOpen = 6,
  kDbRead = 7,
};

// Why a call of this layer failed, as SQLite and the system said it.
struct DbFailure {
  // SQLite's message, with the system's reason after it when a system call
  // failed under it ("disk I/O error (Is a directory)"), or why the file
  // was never given to SQLite; empty when nothing failed.
  std::string why;
  // The errno value of that system call (ENOSPC also for SQLite's "database
  // or disk is full", EBUSY for "database is locked": another connection
  // held the file past the wait for its lock); 0 when none is known.
  int system_error = 0;
};

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens (creating the file and its folder) and sets up the database:
  // WAL journal, full durability, the wait for locks, a quick integrity check
  // and the table statement. A failure is reported and leaves the connection
  // null for good, except for a file SQLite finds damaged (corrupt or not a
  // database): after the report it is moved aside as
  // "<file>.corrupt-<unix seconds>" (its -wal and -shm too) and a fresh
  // database takes its place.
  void Initialize(std::u16string_view path, std::string_view table_statement);

  // The open connection; null when opening or setting up failed.
  std::shared_ptr<SQLite::Database> db;
  // Taken in shared mode by every operation for its whole duration.
  std::shared_mutex lock;
  // The file's Windows path; set once the file is open.
  std::u16string path;
  // Why db is null after Initialize.
  DbFailure open_failure;

 private:
  bool Open(std::u16string_view file_path);
  int SetUp(const std::string& statement);
};

// One row of "configs" as the program sees it: json_data is plain here and
// enciphered only in the file (when encrypt is set).
struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;
  bool operator==(const ConfigRecord&) const = default;
};

namespace config_table {

class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(std::u16string_view path);
  virtual ~ConfigTable() = default;

  // REPLACE semantics: an existing key loses its old row. Any key is
  // written, the empty one included.
  bool Set(const ConfigRecord& record);
  // The row of the key; empty for no row, an empty key or a failure.
  std::optional<ConfigRecord> Get(std::string_view key);
  // Removes the key's row; a missing row is no error.
  void Delete(std::string_view key);

 protected:
  // Reads the row "SELECT * FROM configs where key=?" is positioned on.
  virtual ConfigRecord ReadRow(SQLite::Statement& statement);

 private:
  // The file the table was built for: failures of Set, Get and Delete name
  // and copy this file (also after a failed open, when `path` stays empty).
  std::u16string report_path_;
};

}  // namespace config_table

// Paths of the settings and install-state databases in the app-data root's
// "db" folder (created when missing); composed anew on each call.
std::u16string GetConfigsDbPath();
std::u16string GetInstallStatesDbPath();

// Stores the state's compact JSON under its package name (REPLACE); true
// when the row was written, else why not in *failure (when given).
bool WriteInstallState(SqliteDatabase& database, const AppInstallState& state, DbFailure* failure = nullptr);
// The stored state of the package; none when there is no row, when its text
// is no state record (other programs write the table too) or when the read
// failed (reported as the write's failures are; why in *failure, when
// given, which stays empty for the other two).
std::optional<AppInstallState> ReadInstallState(SqliteDatabase& database, std::string_view package_name,
                                                DbFailure* failure = nullptr);

// The report behind every failure: copies the database file (when it is a
// regular file) to "<client program folder>\logs\<name>.log", sends
// "operate_database" and logs the failure.
void ReportOnceImpl(int32_t operation, std::u16string_view db_path, std::string_view error_message,
                    std::string_view sql);

struct DbOperationRecord {
  std::string sql;
  int32_t code = -1;
  int32_t extra_code = 0;  // 1 when the database file was copied
  std::string error_message;
  std::string copy_message;
};
void ReportDbOperationEvent(int32_t operation, const DbOperationRecord& record);
