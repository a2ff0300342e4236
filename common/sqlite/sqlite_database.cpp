#include "common/sqlite/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/base/encoding.h"
#include "common/base/xxtea.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/records/app_install_state.h"
#include "common/report/reporter.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/store/sqlite_busy.h"
#include "platform/store/sqlite_files.h"

namespace {

constexpr char kSetupJournal[] = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
constexpr char kWriteSetting[] = "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)";
constexpr char kReadSetting[] = "SELECT * FROM configs where key=?";
constexpr char kDeleteSetting[] = "DELETE FROM configs where key=?";
constexpr char kWriteInstallState[] = "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)";
constexpr char kReadInstallState[] = "SELECT install_state FROM install_states WHERE package_name=?";
constexpr char kDbIsNull[] = "db is null.";
constexpr char kUnknownError[] = "unknown error.";
// The copy of a database for the logs folder is read whole; the files are a
// few pages in practice.
constexpr uint64_t kMaxCopyBytes = 64u << 20;

// Every place where a failure can occur reports once per process.
enum class Site : size_t {
  kOpenStd,
  kOpenOther,
  kSetupSqlite,
  kSetupStd,
  kSetupOther,
  kSetNull,
  kSetSqlite,
  kSetStd,
  kSetOther,
  kGetNull,
  kGetSqlite,
  kGetStd,
  kGetOther,
  kDeleteNull,
  kDeleteSqlite,
  kDeleteStd,
  kDeleteOther,
  kStateNull,
  kStateSqlite,
  kStateStd,
  kStateOther,
  kStateReadNull,
  kStateReadSqlite,
  kStateReadStd,
  kStateReadOther,
  kCount,
};

void ReportOnce(Site site, int32_t operation, std::u16string_view db_path, std::string_view error_message,
                std::string_view sql) {
  static std::array<std::once_flag, static_cast<size_t>(Site::kCount)> flags;
  // A second thread failing here while the first reports waits, then skips.
  std::call_once(flags[static_cast<size_t>(site)], [&] { ReportOnceImpl(operation, db_path, error_message, sql); });
}

// SQLite's failure as the caller hears of it: its message, and the system's
// reason when a system call failed under it (SQLite keeps that errno for
// its I/O and open failures only; any other is an older one's).
DbFailure FailureOf(std::string_view message, int sqlite_code, const SQLite::Database* connection) {
  DbFailure failure{std::string(message), 0};
  const int primary = sqlite_code & 0xFF;
  if (connection != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    failure.system_error = sqlite3_system_errno(connection->getHandle());
  }
  if (failure.system_error != 0) {
    failure.why += fmt::format(" ({})", std::strerror(failure.system_error));
  } else if (primary == SQLITE_FULL) {
    failure.system_error = ENOSPC;
  } else if (primary == SQLITE_BUSY) {
    // Another connection kept its lock past the whole wait.
    failure.system_error = EBUSY;
  }
  return failure;
}

// Runs `body`; an exception becomes the report of its site, and what failed
// goes to *failure when given. Answers whether the body finished.
template <typename Body>
bool Guarded(Body&& body, Site sqlite_site, Site std_site, Site other_site, int32_t operation,
             std::u16string_view db_path, std::string_view other_message, const std::string& sql,
             DbFailure* failure = nullptr, const SQLite::Database* connection = nullptr) {
  try {
    body();
    return true;
  } catch (const SQLite::Exception& e) {
    if (failure) *failure = FailureOf(e.what(), e.getErrorCode(), connection);
    ReportOnce(sqlite_site, operation, db_path, e.what(), sql);
  } catch (const std::exception& e) {
    if (failure) *failure = {e.what(), 0};
    ReportOnce(std_site, operation, db_path, e.what(), sql);
  } catch (...) {
    if (failure) *failure = {std::string(other_message), 0};
    ReportOnce(other_site, operation, db_path, other_message, sql);
  }
  return false;
}

std::string ColumnText(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

std::u16string DbFolderFile(std::u16string_view name) {
  return platform::winpath::Join(MultiInst::GetInstance().GetAppDataPath(kAppDataDb, true), name);
}

}  // namespace

SqliteDatabase::~SqliteDatabase() = default;

namespace {

// SQLite's verdicts on a file whose content is broken, as opposed to one it
// cannot reach (locked, no permission, no space).
bool IsDamaged(int sqlite_code) {
  const int primary = sqlite_code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Moves a damaged database (with its journal files, which belong to it and
// would be replayed into a fresh file) aside under a suffix of its own, so
// it stays for a look and the path is free for a new one. A copy kept
// before is never replaced.
bool MoveAside(std::u16string_view file_path) {
  const std::u16string suffix = platform::fs::CorruptSuffix();
  const std::optional<std::u16string> kept = platform::fs::SetAside(file_path, suffix, {u"-journal", u"-wal", u"-shm"});
  LogCallSite("DB file damaged, {} to {}")(kept ? "moved" : "could not move",
                                           base::WideToUtf8(kept ? *kept : std::u16string(file_path) + suffix));
  return kept.has_value();
}

}  // namespace

// Opens the connection; false (reported) when the file cannot be opened.
bool SqliteDatabase::Open(std::u16string_view file_path) {
  try {
    const auto host = platform::fs::ToHostPath(file_path);
    if (!host) throw std::runtime_error("unable to open database file: the path has no host form");
    db = std::make_shared<SQLite::Database>(host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The wait for locks from the start: the set-up statements wait for a
    // lock another process holds instead of failing the connection for good,
    // but not past the process stop.
    platform::WaitForLocksUntilStop(db->getHandle(), std::chrono::milliseconds(kBusyTimeoutMs));
    return true;
  } catch (const SQLite::Exception& e) {
    // The connection is gone with the system's reason.
    open_failure = FailureOf(e.what(), e.getErrorCode(), nullptr);
    ReportOnce(Site::kOpenStd, kDbOpen, file_path, e.what(), "");
  } catch (const std::exception& e) {
    open_failure = {e.what(), 0};
    ReportOnce(Site::kOpenStd, kDbOpen, file_path, e.what(), "");
  } catch (...) {
    open_failure = {"SqliteDatabase::Initialize::<lambda_2>::operator () ...exception", 0};
    ReportOnce(Site::kOpenOther, kDbOpen, file_path, "SqliteDatabase::Initialize::<lambda_2>::operator () ...exception",
               "");
  }
  db.reset();
  return false;
}

// Sets the open database up; the SQLite code of a failure (reported), or 0.
int SqliteDatabase::SetUp(const std::string& statement) {
  int failure = 0;
  const bool ready = Guarded(
      [&] {
        try {
          // No busy_timeout pragma: it would put SQLite's own wait, which
          // no stop ends, in place of the one set at the open.
          db->exec(kSetupJournal);
          // A damaged page shows here rather than in some later write.
          std::string finding;
          if (const int rc = platform::sqlite_files::CheckPages(db->getHandle(), &finding); rc != SQLITE_OK) {
            throw SQLite::Exception(finding, rc);
          }
          db->exec(statement);
        } catch (const SQLite::Exception& e) {
          failure = e.getErrorCode();
          throw;
        }
      },
      Site::kSetupSqlite, Site::kSetupStd, Site::kSetupOther, kDbSetup, path, "Create db failed, unknown error.",
      statement, &open_failure, db.get());
  if (ready) {
    open_failure = {};
    return 0;
  }
  db.reset();
  return failure != 0 ? failure : SQLITE_ERROR;
}

void SqliteDatabase::Initialize(std::u16string_view file_path, std::string_view table_statement) {
  const std::u16string folder = platform::winpath::Parent(file_path);
  const std::string utf8_path = base::WideToUtf8(file_path);
  if (!platform::fs::CreateDirectories(folder) && !platform::fs::IsDirectory(folder)) {
    // SQLite would only say it cannot open the file; the open below still
    // fails and is reported as any failed open is.
    const int error = errno;
    LogCallSite("DB folder cannot be made: {} ({})")(
        base::WideToUtf8(folder), platform::fs::Exists(folder) ? "it is not a folder" : std::strerror(error));
  }
  if (!platform::fs::Exists(file_path)) LogCallSite("DB file not exist, creating: {}")(utf8_path);
  // A folder, FIFO, device or link where the database or a journal belongs
  // never heals by itself, and SQLite can use none of them: it is kept
  // aside (the database with its journals, or the journal alone, keeping
  // the rows) and SQLite writes a fresh file in its place. What is planted
  // after this look SQLite refuses at its open, never waiting on it.
  platform::sqlite_files::Guard();
  for (const auto& odd : platform::fs::SetAsideOddDatabaseFiles(file_path, platform::fs::CorruptSuffix())) {
    // What could not be looked at (no descriptor left, no permission) is
    // left where it is: the database is not opened this time.
    if (odd.error != 0) {
      open_failure = {fmt::format("{} cannot be looked at ({})", base::WideToUtf8(odd.odd), std::strerror(odd.error)),
                      odd.error};
      LogCallSite("DB file cannot be looked at: {} ({})")(base::WideToUtf8(odd.odd), std::strerror(odd.error));
      // A failed open like any other, though SQLite was never asked.
      ReportOnce(Site::kOpenStd, kDbOpen, file_path,
                 fmt::format("unable to open database file: {} cannot be looked at ({})", base::WideToUtf8(odd.odd),
                             std::strerror(odd.error)),
                 "");
      return;
    }
    const int error = errno;
    LogCallSite("DB file is not a regular file: {}, {} {}")(
        base::WideToUtf8(odd.odd), odd.moved ? "kept as" : "could not be kept as", base::WideToUtf8(odd.kept));
    if (!odd.moved) {
      open_failure = {fmt::format("{} is not a regular file and could not be kept as {} ({})",
                                  base::WideToUtf8(odd.odd), base::WideToUtf8(odd.kept), std::strerror(error)),
                      error};
      return;
    }
  }
  if (!Open(file_path)) return;
  path = std::u16string(file_path);

  const std::string statement(table_statement);
  const int failure = SetUp(statement);
  if (failure == 0 || !IsDamaged(failure)) return;
  // Damaged content never heals: keep the file aside (it was copied to the
  // logs with the report) and start a fresh one in its place.
  if (!MoveAside(file_path)) return;
  if (Open(file_path)) SetUp(statement);
}

namespace config_table {

ConfigTable::ConfigTable(std::u16string_view file_path) : report_path_(file_path) {
  Initialize(file_path, kConfigsTableStatement);
}

bool ConfigTable::Set(const ConfigRecord& record) {
  std::shared_lock hold(lock);
  if (!db) {
    ReportOnce(Site::kSetNull, kDbWrite, report_path_, kDbIsNull, kWriteSetting);
    return false;
  }
  return Guarded(
      [&] {
        SQLite::Statement statement(*db, kWriteSetting);
        statement.bind(1, record.key);
        statement.bind(2, record.value);
        statement.bind(3, record.encrypt ? 1 : 0);
        if (record.encrypt) {
          statement.bind(4, base::XxteaEncryptToBase64(FarselClient::FarselDeviceId(), record.json_data));
        } else {
          statement.bind(4, record.json_data);
        }
        statement.exec();
      },
      Site::kSetSqlite, Site::kSetStd, Site::kSetOther, kDbWrite, report_path_, kUnknownError, kWriteSetting);
}

std::optional<ConfigRecord> ConfigTable::Get(std::string_view key) {
  std::shared_lock hold(lock);
  if (key.empty()) return std::nullopt;
  if (!db) {
    ReportOnce(Site::kGetNull, kDbRead, report_path_, kDbIsNull, kReadSetting);
    return std::nullopt;
  }
  std::optional<ConfigRecord> row;
  Guarded(
      [&] {
        SQLite::Statement statement(*db, kReadSetting);
        statement.bind(1, std::string(key));
        if (statement.executeStep()) row = ReadRow(statement);
      },
      Site::kGetSqlite, Site::kGetStd, Site::kGetOther, kDbRead, report_path_, kUnknownError, kReadSetting);
  return row;
}

void ConfigTable::Delete(std::string_view key) {
  std::shared_lock hold(lock);
  if (key.empty()) return;
  if (!db) {
    ReportOnce(Site::kDeleteNull, kDbDelete, report_path_, kDbIsNull, kDeleteSetting);
    return;
  }
  Guarded(
      [&] {
        SQLite::Statement statement(*db, kDeleteSetting);
        statement.bind(1, std::string(key));
        statement.executeStep();
      },
      Site::kDeleteSqlite, Site::kDeleteStd, Site::kDeleteOther, kDbDelete, report_path_, kUnknownError,
      kDeleteSetting);
}

ConfigRecord ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRecord record;
  record.key = ColumnText(statement.getColumn(1));
  record.value = ColumnText(statement.getColumn(2));
  record.encrypt = statement.getColumn(3).getInt64() != 0;
  record.json_data = ColumnText(statement.getColumn(4));
  if (record.encrypt) {
    record.json_data = base::XxteaDecryptFromBase64(FarselClient::FarselDeviceId(), record.json_data);
  }
  return record;
}

}  // namespace config_table

std::u16string GetConfigsDbPath() { return DbFolderFile(u"Configs.db"); }

std::u16string GetInstallStatesDbPath() { return DbFolderFile(u"install_states.db"); }

// Why an operation on a failed object fails: why its open failed.
DbFailure NullFailure(const SqliteDatabase& database) {
  return database.open_failure.why.empty() ? DbFailure{kDbIsNull, 0} : database.open_failure;
}

bool WriteInstallState(SqliteDatabase& database, const AppInstallState& state, DbFailure* failure) {
  std::shared_lock hold(database.lock);
  if (!database.db) {
    if (failure) *failure = NullFailure(database);
    ReportOnce(Site::kStateNull, kDbWrite, GetInstallStatesDbPath(), kDbIsNull, kWriteInstallState);
    return false;
  }
  std::string sql;
  return Guarded(
      [&] {
        SQLite::Statement statement(*database.db, kWriteInstallState);
        statement.bind(1, state.pkgname);
        statement.bind(2, nlohmann::json(state).dump());
        sql = statement.getExpandedSQL();
        statement.exec();
      },
      Site::kStateSqlite, Site::kStateStd, Site::kStateOther, kDbWrite, GetInstallStatesDbPath(), kUnknownError, sql,
      failure, database.db.get());
}

std::optional<AppInstallState> ReadInstallState(SqliteDatabase& database, std::string_view package_name,
                                                DbFailure* failure) {
  std::shared_lock hold(database.lock);
  if (!database.db) {
    if (failure) *failure = NullFailure(database);
    ReportOnce(Site::kStateReadNull, kDbRead, GetInstallStatesDbPath(), kDbIsNull, kReadInstallState);
    return std::nullopt;
  }
  std::optional<std::string> text;
  Guarded(
      [&] {
        SQLite::Statement statement(*database.db, kReadInstallState);
        statement.bind(1, std::string(package_name));
        if (statement.executeStep()) text = ColumnText(statement.getColumn(0));
      },
      Site::kStateReadSqlite, Site::kStateReadStd, Site::kStateReadOther, kDbRead, GetInstallStatesDbPath(),
      kUnknownError, kReadInstallState, failure, database.db.get());
  if (!text) return std::nullopt;
  // Other programs write the table too: a text that is no state is theirs
  // to answer for, not a failure of the database.
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  try {
    return json.get<AppInstallState>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void ReportOnceImpl(int32_t operation, std::u16string_view db_path, std::string_view error_message,
                    std::string_view sql) {
  DbOperationRecord record;
  record.sql = std::string(sql);
  record.error_message = std::string(error_message);
  std::string name;
  if (platform::fs::IsRegularFile(db_path)) {
    name = base::WideToUtf8(platform::winpath::FileName(db_path));
    const std::u16string folder =
        platform::winpath::Join(MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false), u"logs");
    const std::u16string target = platform::winpath::Join(folder, platform::winpath::FileName(db_path) + u".log");
    std::string bytes;
    const bool copied = (platform::fs::IsDirectory(folder) || platform::fs::CreateDirectories(folder)) &&
                        platform::fs::ReadFile(db_path, &bytes, kMaxCopyBytes) &&
                        platform::fs::WriteFileAtomic(target, bytes);
    record.extra_code = copied ? 1 : 0;
    record.copy_message =
        copied ? fmt::format("db file copy success: {}.", name) : fmt::format("db file copy failed: {}.", name);
  } else {
    record.extra_code = 0;
    record.copy_message = fmt::format("db file not exist: {}.", name);
  }
  ReportDbOperationEvent(operation, record);
  LogCallSite("DB error: db_name:{}, operation:{}, err_msg:{}, sql:{}.")(name, operation, error_message, sql);
}

void ReportDbOperationEvent(int32_t operation, const DbOperationRecord& record) {
  nuvarel_report::Reporter::GetInstance()->Report("operate_database",
                                                  {{"scene", std::to_string(operation)},
                                                   {"result", "0"},
                                                   {"code", std::to_string(record.code)},
                                                   {"extra_code", std::to_string(record.extra_code)},
                                                   {"detail", record.error_message},
                                                   {"extra_detail", record.copy_message},
                                                   {"sql_str", record.sql}});
}
