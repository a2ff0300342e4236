#include "common/sqlite/sqlite_database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <ios>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/xxtea.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/records/app_install_state.h"
#include "common/report/reporter.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/process/process_stop.h"
#include "testing/odd_files.h"
#include "testing/passing_errors.h"
#include "testing/scoped_root.h"
#include "testing/thread_syscall.h"
#include "testing/wait_until.h"

namespace {

using nuvarel_report::Params;
using nuvarel_report::Reporter;
using testing_support::ScopedRoot;

std::filesystem::path Host(std::u16string_view win_path) {
  auto host = platform::fs::ToHostPath(win_path);
  EXPECT_TRUE(host) << base::WideToUtf8(win_path);
  return host.value_or("/nonexistent");
}

// Rows of a table read through a connection of our own.
struct RawRow {
  int64_t id = 0;
  std::string key;
  std::string value;
  int64_t encrypt = 0;
  std::string json_data;
};

std::vector<RawRow> RawConfigs(std::u16string_view db_path) {
  std::vector<RawRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(Host(db_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id,key,value,encrypt,json_data FROM configs ORDER BY id", -1, &st, nullptr);
  auto text = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, sqlite3_column_bytes(st, col)) : std::string();
  };
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2), sqlite3_column_int64(st, 3), text(4)});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

bool RawExec(std::u16string_view db_path, const char* sql) {
  sqlite3* db = nullptr;
  bool ok =
      sqlite3_open_v2(Host(db_path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::string ReadLog() {
  Logger::GetInstance()->Stop();
  return testing_support::ReadHostFile(Host(Logger::GetInstance()->log_path()));
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe"); }

  std::u16string ClientLogsFolder() const {
    return platform::winpath::Join(MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false), u"logs");
  }

  ScopedRoot root_;
};

TEST_F(DbTest, OpenCreatesFolderFileAndTable) {
  Logger::GetInstance()->Start("sqlite_test", std::ios_base::app);
  const std::u16string path = GetConfigsDbPath();
  platform::fs::RemoveAll(platform::winpath::Parent(path));
  ASSERT_FALSE(platform::fs::Exists(platform::winpath::Parent(path)));
  EXPECT_EQ(platform::winpath::FileName(path), u"Configs.db");

  {
    config_table::ConfigTable table(path);
    EXPECT_TRUE(table.db);
    EXPECT_EQ(table.path, path);
    EXPECT_TRUE(table.Set({"k", "v", false, "{}"}));
  }
  EXPECT_TRUE(platform::fs::IsRegularFile(path));
  {
    // The table statement is "IF NOT EXISTS": a second open keeps the rows.
    config_table::ConfigTable again(path);
    ASSERT_TRUE(again.Get("k"));
    EXPECT_EQ(again.Get("k")->value, "v");
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(Host(path).c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(raw);

  const std::string log = ReadLog();
  EXPECT_NE(log.find("[Initialize]: DB file not exist, creating: " + base::WideToUtf8(path) + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("creating", log.find("creating") + 1), std::string::npos) << "only the first open creates";
  EXPECT_TRUE(Reporter::GetInstance()->Events().empty());
}

TEST_F(DbTest, SetReplacesGetReadsDeleteRemoves) {
  const std::u16string path = GetConfigsDbPath();
  config_table::ConfigTable table(path);
  ASSERT_TRUE(table.Set({"nuvarel.a.fetcher.cache.app_detail", "one", false, "{\"v\":1}"}));
  ASSERT_TRUE(table.Set({"other", "x", false, ""}));
  const int64_t first_id = RawConfigs(path).at(0).id;

  // REPLACE: the old row goes, a new one with a new id comes.
  ASSERT_TRUE(table.Set({"nuvarel.a.fetcher.cache.app_detail", "two", false, "{\"v\":2}"}));
  const auto rows = RawConfigs(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "other");
  EXPECT_EQ(rows[1].key, "nuvarel.a.fetcher.cache.app_detail");
  EXPECT_GT(rows[1].id, first_id);
  EXPECT_EQ(table.Get("nuvarel.a.fetcher.cache.app_detail"),
            (ConfigRecord{"nuvarel.a.fetcher.cache.app_detail", "two", false, "{\"v\":2}"}));

  // Keys are bound values, never SQL; text keeps embedded zero bytes.
  const std::string odd("a'b\";DROP TABLE configs;--\0z", 28);
  ASSERT_TRUE(table.Set({odd, "q", false, ""}));
  ASSERT_TRUE(table.Get(odd));
  EXPECT_EQ(table.Get(odd)->key, odd);
  EXPECT_FALSE(table.Get(std::string("a'b\";DROP TABLE configs;--")));

  EXPECT_FALSE(table.Get("missing"));
  table.Delete("missing");
  table.Delete("other");
  EXPECT_FALSE(table.Get("other"));
  EXPECT_TRUE(table.Get("nuvarel.a.fetcher.cache.app_detail"));

  // The empty key: written like any other; Get and Delete leave it alone.
  ASSERT_TRUE(table.Set({"", "empty", false, ""}));
  EXPECT_FALSE(table.Get(""));
  table.Delete("");
  bool found = false;
  for (const RawRow& r : RawConfigs(path)) found = found || (r.key.empty() && r.value == "empty");
  EXPECT_TRUE(found);
  EXPECT_TRUE(Reporter::GetInstance()->Events().empty());
}

TEST_F(DbTest, EncipheredJsonDataIsReadBackPlain) {
  const std::u16string path = GetConfigsDbPath();
  config_table::ConfigTable table(path);
  const std::string json = R"({"token":"secret","n":[1,2,3]})";
  ASSERT_TRUE(table.Set({"enc", "plain value", true, json}));

  const RawRow raw = RawConfigs(path).at(0);
  EXPECT_EQ(raw.encrypt, 1);
  EXPECT_EQ(raw.value, "plain value");
  EXPECT_EQ(raw.json_data.find("secret"), std::string::npos);
  EXPECT_EQ(base::XxteaDecryptFromBase64(FarselClient::FarselDeviceId(), raw.json_data), json);
  EXPECT_EQ(table.Get("enc"), (ConfigRecord{"enc", "plain value", true, json}));

  // Rows written by the engine's other programs: any non-zero encrypt is
  // set; a text that does not decipher reads as empty json_data; NULL
  // columns read as empty text.
  const std::string other = base::XxteaEncryptToBase64(FarselClient::FarselDeviceId(), "[7]");
  ASSERT_TRUE(RawExec(path, ("INSERT INTO configs(key,value,encrypt,json_data) VALUES('e5','',5,'" + other +
                             "'),('bad',NULL,1,'not base64 !'),('nul',NULL,NULL,NULL)")
                                .c_str()));
  EXPECT_EQ(table.Get("e5"), (ConfigRecord{"e5", "", true, "[7]"}));
  EXPECT_EQ(table.Get("bad"), (ConfigRecord{"bad", "", true, ""}));
  EXPECT_EQ(table.Get("nul"), (ConfigRecord{"nul", "", false, ""}));
}

TEST_F(DbTest, WriteInstallStateStoresCompactJsonPerPackage) {
  SqliteDatabase db;
  db.Initialize(GetInstallStatesDbPath(), kInstallStatesTableStatement);
  ASSERT_TRUE(db.db);
  AppInstallState state;
  state.pkgname = "com.example.game";
  state.status = "downloading";
  EXPECT_TRUE(WriteInstallState(db, state));
  state.status = "installed";
  state.code = 0;
  EXPECT_TRUE(WriteInstallState(db, state));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(Host(GetInstallStatesDbPath()).c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT package_name,install_state FROM install_states", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "com.example.game");
  const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  EXPECT_EQ(stored, nlohmann::json(state).dump());
  EXPECT_EQ(nlohmann::json::parse(stored).get<AppInstallState>(), state);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// ---------------------------------------------------------------------------
// A second process holds an exclusive lock while the installer writes.

// The lock holder: a forked child with its own connection, driven over two
// pipes. Commands: 'W' switch to WAL and create the install-state table,
// 'L' begin an exclusive transaction, 'U' commit and end. Each is answered
// with 'k', or 'e' when SQLite refused.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file) {
    int down[2], up[2];
    EXPECT_EQ(pipe(down), 0);
    EXPECT_EQ(pipe(up), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      Serve(file, down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
  }
  ~LockHolder() {
    close(to_child_);
    close(from_child_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Command(char c) {
    if (write(to_child_, &c, 1) != 1) return false;
    char reply = 0;
    return read(from_child_, &reply, 1) == 1 && reply == 'k';
  }

 private:
  [[noreturn]] static void Serve(const std::filesystem::path& file, int in, int out) {
    sqlite3* db = nullptr;
    const bool opened =
        sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS holder(x)", nullptr, nullptr, nullptr) == SQLITE_OK;
    char c = 0;
    while (read(in, &c, 1) == 1) {
      std::string statement;
      if (c == 'W') statement = std::string("PRAGMA journal_mode=WAL;") + kInstallStatesTableStatement;
      if (c == 'L') statement = "BEGIN EXCLUSIVE;INSERT INTO holder VALUES(1);";
      if (c == 'U') statement = "COMMIT;";
      const bool ok = opened && sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      const char reply = ok ? 'k' : 'e';
      if (write(out, &reply, 1) != 1 || c == 'U') break;
    }
    sqlite3_close(db);
    _exit(0);
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Whether a write is possible right now on a connection that does not wait.
bool CanWriteWithoutWaiting(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

// The thread is asleep in a pause of the busy wait. nullopt when the system
// does not show it; a thread on a processor is not asleep.
std::optional<bool> ThreadSleeps(pid_t tid) { return testing_support::AsleepInAPause(tid); }

TEST_F(DbTest, WriteWaitsForAnotherProcessesExclusiveLock) {
  struct Case {
    const char* name;
    bool lock_before_open;  // the holder locks a fresh (rollback-journal) file
  };
  const Case cases[] = {{"lock held while opening", true}, {"lock held between open and write", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = GetInstallStatesDbPath();
    platform::fs::RemoveAll(platform::winpath::Parent(path));
    platform::fs::CreateDirectories(platform::winpath::Parent(path));
    const std::filesystem::path host = Host(path);

    LockHolder holder(host);
    auto db = std::make_unique<SqliteDatabase>();
    if (!c.lock_before_open) {
      ASSERT_TRUE(holder.Command('W'));
      db->Initialize(path, kInstallStatesTableStatement);
      ASSERT_TRUE(db->db);
    }
    ASSERT_TRUE(holder.Command('L'));
    ASSERT_FALSE(CanWriteWithoutWaiting(host));

    AppInstallState state;
    state.pkgname = "com.example.locked";
    std::promise<pid_t> writer_tid;
    auto written = std::async(std::launch::async, [&] {
      writer_tid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
      if (c.lock_before_open) db->Initialize(path, kInstallStatesTableStatement);
      return WriteInstallState(*db, state);
    });
    const pid_t tid = writer_tid.get_future().get();
    // Wait (with a deadline) until the writer is inside SQLite's busy wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    bool seen_waiting = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<bool> sleeps = ThreadSleeps(tid);
      if (!sleeps) break;  // not observable here: release at once
      if (*sleeps) {
        seen_waiting = true;
        break;
      }
      ASSERT_NE(written.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "the write finished while the lock was held";
      std::this_thread::yield();
    }
    if (ThreadSleeps(tid)) {
      EXPECT_TRUE(seen_waiting);
    }
    EXPECT_NE(written.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    ASSERT_TRUE(holder.Command('U'));
    EXPECT_TRUE(written.get());
    EXPECT_TRUE(db->db);
    EXPECT_TRUE(Reporter::GetInstance()->Events().empty());

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(host.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT install_state FROM install_states WHERE package_name=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "com.example.locked", -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), nlohmann::json(state).dump());
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
}

// The same wait ends at once when the process stop is requested: the write
// fails while the other process still holds the lock, reported as any
// failed write is, and the database keeps what it had. The deadline is only
// the test's bound, below the 5 s wait.
TEST_F(DbTest, AWriteWaitingForAnotherProcessesLockFailsOnceTheStopIsRequested) {
  const std::u16string path = GetInstallStatesDbPath();
  platform::fs::RemoveAll(platform::winpath::Parent(path));
  platform::fs::CreateDirectories(platform::winpath::Parent(path));
  const std::filesystem::path host = Host(path);
  LockHolder holder(host);
  ASSERT_TRUE(holder.Command('W'));
  SqliteDatabase db;
  db.Initialize(path, kInstallStatesTableStatement);
  ASSERT_TRUE(db.db);
  AppInstallState kept;
  kept.pkgname = "com.example.kept";
  ASSERT_TRUE(WriteInstallState(db, kept));
  ASSERT_TRUE(holder.Command('L'));

  AppInstallState stopped;
  stopped.pkgname = "com.example.stopped";
  std::promise<pid_t> writer_tid;
  auto written = std::async(std::launch::async, [&] {
    writer_tid.set_value(testing_support::ThreadId());
    return WriteInstallState(db, stopped);
  });
  const pid_t tid = writer_tid.get_future().get();
  testing_support::WaitUntil([&] { return ThreadSleeps(tid).value_or(true); });
  platform::RequestProcessStop();
  const bool returned = written.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  const bool still_held = !CanWriteWithoutWaiting(host);
  ASSERT_TRUE(holder.Command('U'));
  ASSERT_TRUE(returned) << "the write waited for the lock";
  EXPECT_TRUE(still_held);
  EXPECT_FALSE(written.get());

  const auto events = Reporter::GetInstance()->EventsNamed("operate_database");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("scene"), "2");
  EXPECT_NE(events[0].params.at("detail").find("locked"), std::string::npos) << events[0].params.at("detail");
  EXPECT_TRUE(ReadInstallState(db, kept.pkgname));
  EXPECT_FALSE(ReadInstallState(db, stopped.pkgname));
  platform::ResetProcessStopForTesting();
}

// ---------------------------------------------------------------------------
// Failure reports.

TEST_F(DbTest, OpenFailureReportsOnceAndEveryOperationFails) {
  Logger::GetInstance()->Start("sqlite_test", std::ios_base::app);
  // The "db" folder cannot be made: a file stands in its place.
  const std::u16string path = GetConfigsDbPath();
  platform::fs::RemoveAll(platform::winpath::Parent(path));
  testing_support::WriteHostFile(Host(platform::winpath::Parent(path)), "not a folder");

  config_table::ConfigTable first(path);
  config_table::ConfigTable second(path);
  EXPECT_FALSE(first.db);
  EXPECT_TRUE(first.path.empty());
  for (config_table::ConfigTable* t : {&first, &second}) {
    EXPECT_FALSE(t->Set({"k", "v", false, ""}));
    EXPECT_FALSE(t->Get("k"));
    t->Delete("k");
    EXPECT_FALSE(t->Get(""));  // an empty key is no failure
    t->Delete("");
  }
  SqliteDatabase states;
  EXPECT_FALSE(WriteInstallState(states, AppInstallState{}));
  EXPECT_FALSE(WriteInstallState(states, AppInstallState{}));

  const auto events = Reporter::GetInstance()->EventsNamed("operate_database");
  struct Expected {
    const char* scene;
    const char* detail;  // nullptr: SQLite's own message
    std::string sql;
  };
  const Expected expected[] = {
      {"6", nullptr, ""},
      {"2", "db is null.", "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)"},
      {"7", "db is null.", "SELECT * FROM configs where key=?"},
      {"4", "db is null.", "DELETE FROM configs where key=?"},
      {"2", "db is null.", "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)"},
  };
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    const Params& p = events[i].params;
    EXPECT_EQ(p.at("scene"), expected[i].scene) << i;
    if (expected[i].detail) {
      EXPECT_EQ(p.at("detail"), expected[i].detail) << i;
    } else {
      EXPECT_FALSE(p.at("detail").empty());
    }
    EXPECT_EQ(p.at("sql_str"), expected[i].sql) << i;
    // No database file to copy.
    EXPECT_EQ(p.at("result"), "0");
    EXPECT_EQ(p.at("code"), "-1");
    EXPECT_EQ(p.at("extra_code"), "0");
    EXPECT_EQ(p.at("extra_detail"), "db file not exist: .");
  }
  const std::string log = ReadLog();
  EXPECT_NE(log.find("[ReportOnceImpl]: DB error: db_name:, operation:6, err_msg:"), std::string::npos) << log;
  EXPECT_NE(log.find("[ReportOnceImpl]: DB error: db_name:, operation:4, err_msg:db is null., "
                     "sql:DELETE FROM configs where key=?.\n"),
            std::string::npos)
      << log;
}

// A database that cannot be looked at (no descriptor left, a folder on the
// way that may not be searched) is not opened: that is reported as a failed
// open is, and the calls after it fail as after any failed open. The good
// file stays as it was. (Reports are once per process: a case each.)
class ADatabaseThatCannotBeLookedAt : public DbTest,
                                      public ::testing::WithParamInterface<testing_support::PassingError> {};

TEST_P(ADatabaseThatCannotBeLookedAt, IsReportedAsAFailedOpen) {
  const std::u16string path = GetConfigsDbPath();
  ASSERT_TRUE(config_table::ConfigTable(path).Set({"k", "v", false, ""}));
  ASSERT_TRUE(Reporter::GetInstance()->EventsNamed("operate_database").empty());
  // The sanitizer's type checks need a descriptor of their own the first
  // time they meet a type: the report's are met once before the table fills.
  ReportDbOperationEvent(kDbOpen, DbOperationRecord{});
  EXPECT_EQ(fmt::format("{} ({})", std::string("a"), "b"), "a (b)");
  Reporter::GetInstance()->ClearEvents();
  bool read = true;
  testing_support::Under(GetParam(), Host(platform::winpath::Parent(path)), [&] {
    config_table::ConfigTable table(path);
    read = table.Get("k").has_value();
  });
  EXPECT_FALSE(read);
  const char* reason = std::strerror(GetParam() == testing_support::PassingError::kNoDescriptors ? EMFILE : EACCES);
  const auto events = Reporter::GetInstance()->EventsNamed("operate_database");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("scene"), "6");
  EXPECT_EQ(events[0].params.at("detail"),
            "unable to open database file: " + base::WideToUtf8(path) + " cannot be looked at (" + reason + ")");
  EXPECT_EQ(events[0].params.at("sql_str"), "");
  EXPECT_EQ(events[1].params.at("scene"), "7");
  EXPECT_EQ(events[1].params.at("detail"), "db is null.");
  const auto row = config_table::ConfigTable(path).Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "v");
}
INSTANTIATE_TEST_SUITE_P(DbTest, ADatabaseThatCannotBeLookedAt,
                         ::testing::Values(testing_support::PassingError::kNoSearchPermission,
                                           testing_support::PassingError::kNoDescriptors),
                         [](const ::testing::TestParamInfo<testing_support::PassingError>& info) {
                           return std::string(testing_support::Name(info.param));
                         });

// A file whose content SQLite rejects is copied to the client's logs and
// reported, then kept aside under a suffix while a fresh database takes its
// place. (Reports are once per process, so each kind has a test of its own.)
void ExpectReportedKeptAsideAndStartedAfresh(const std::u16string& client_logs) {
  const std::u16string path = GetConfigsDbPath();
  config_table::ConfigTable table(path);
  ASSERT_TRUE(table.db);
  EXPECT_EQ(table.path, path);
  EXPECT_TRUE(table.Set({"k", "v", false, ""}));
  config_table::ConfigTable again(path);
  ASSERT_TRUE(again.Get("k"));
  EXPECT_EQ(again.Get("k")->value, "v");

  const auto events = Reporter::GetInstance()->EventsNamed("operate_database");
  ASSERT_EQ(events.size(), 1u);
  const Params& p = events[0].params;
  EXPECT_EQ(p.at("scene"), "1");
  EXPECT_EQ(p.at("sql_str"), kConfigsTableStatement);
  EXPECT_EQ(p.at("extra_code"), "1");
  EXPECT_EQ(p.at("extra_detail"), "db file copy success: Configs.db.");
  std::vector<std::u16string> aside;
  for (const auto& name : platform::fs::ListDirectory(platform::winpath::Parent(path))) {
    if (name.starts_with(u"Configs.db.corrupt-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  // The file kept aside is the one the report copied.
  const std::string kept =
      testing_support::ReadHostFile(Host(platform::winpath::Join(platform::winpath::Parent(path), aside[0])));
  EXPECT_FALSE(kept.empty());
  EXPECT_TRUE(testing_support::ReadHostFile(Host(platform::winpath::Join(client_logs, u"Configs.db.log"))) == kept);
}

TEST_F(DbTest, AFileThatIsNotADatabaseIsKeptAsideAndReplaced) {
  testing_support::WriteHostFile(Host(GetConfigsDbPath()), std::string(4096, 'x'));
  ExpectReportedKeptAsideAndStartedAfresh(ClientLogsFolder());
}

TEST_F(DbTest, ADatabaseWithADamagedPageIsKeptAsideAndReplaced) {
  const std::u16string path = GetConfigsDbPath();
  ASSERT_TRUE(RawExec(path,
                      "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;"
                      "CREATE TABLE filler(x); INSERT INTO filler VALUES(randomblob(3000));"));
  ASSERT_TRUE(RawExec(path, kConfigsTableStatement));
  // Page 2 is the filler table's: noise over it.
  std::string bytes = testing_support::ReadHostFile(Host(path));
  ASSERT_GE(bytes.size(), 8192u);
  for (size_t i = 4096; i < 8192; ++i) bytes[i] = static_cast<char>(i * 7);
  testing_support::WriteHostFile(Host(path), bytes);
  ExpectReportedKeptAsideAndStartedAfresh(ClientLogsFolder());
}

// The database and its journals are one: a folder, a FIFO or a link at any
// of them is kept aside (the database with its journals, as damaged content
// is; a journal alone, keeping the rows folded into the file) and the row
// that other programs read is written. Nothing blocks on a FIFO, also not
// at the rollback journal, which SQLite looks for before the log.
TEST_F(DbTest, AnInstallStatesFileThatIsNoRegularFileIsKeptAsideAndReplaced) {
  Logger::GetInstance()->Start("sqlite_test", std::ios_base::app);
  const std::u16string path = GetInstallStatesDbPath();
  const std::filesystem::path folder = Host(platform::winpath::Parent(path));
  AppInstallState earlier;
  earlier.pkgname = "com.example.earlier";
  earlier.status = "installed";
  std::vector<std::string> lines;
  int round = 0;
  for (const char* at : {"", "-journal", "-wal", "-shm"}) {
    const bool journal = *at != '\0';
    for (const testing_support::Odd kind : testing_support::kNoFileKinds) {
      SCOPED_TRACE(std::string("install_states.db") + at + ": " + testing_support::Name(kind));
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      const std::filesystem::path odd = Host(path).string() + at;
      if (journal) {
        SqliteDatabase before;
        before.Initialize(path, kInstallStatesTableStatement);
        ASSERT_TRUE(WriteInstallState(before, earlier));
      }
      testing_support::Make(kind, odd);
      const auto odd_type = std::filesystem::symlink_status(odd).type();

      SqliteDatabase db;
      testing_support::WithoutHanging(odd, [&] {
        db.Initialize(path, kInstallStatesTableStatement);
        return true;
      });
      ASSERT_TRUE(db.db);
      AppInstallState state;
      state.pkgname = "com.example.game" + std::to_string(round++);
      state.status = "installed";
      EXPECT_TRUE(WriteInstallState(db, state));
      EXPECT_EQ(ReadInstallState(db, state.pkgname), state);
      EXPECT_EQ(ReadInstallState(db, earlier.pkgname).has_value(), journal);
      EXPECT_TRUE(platform::fs::IsRegularFileNoFollow(path));
      // Kept as it was, under the suffix.
      std::vector<std::filesystem::path> kept;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(odd.filename().string() + ".corrupt-")) {
          kept.push_back(entry.path());
        }
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(std::filesystem::symlink_status(kept[0]).type(), odd_type);
      lines.push_back("[Initialize]: DB file is not a regular file: " + base::WideToUtf8(path) + at + ", kept as " +
                      kept[0].filename().string());
      db.db.reset();
    }
  }
  const std::string log = ReadLog();
  for (const std::string& line : lines) {
    const std::string start = line.substr(0, line.find(", kept as ") + 10);
    EXPECT_NE(log.find(start), std::string::npos) << start << "\n" << log;
  }
}

TEST_F(DbTest, FailedStatementOnAnOpenDatabaseIsReported) {
  // Another program replaced the table with one of a different shape.
  const std::u16string path = GetConfigsDbPath();
  ASSERT_TRUE(RawExec(path, "CREATE TABLE configs(id INTEGER PRIMARY KEY, key TEXT)"));
  config_table::ConfigTable table(path);
  ASSERT_TRUE(table.db);
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  const auto events = Reporter::GetInstance()->EventsNamed("operate_database");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("scene"), "2");
  EXPECT_NE(events[0].params.at("detail").find("value"), std::string::npos) << events[0].params.at("detail");
  EXPECT_EQ(events[0].params.at("extra_detail"), "db file copy success: Configs.db.");
}

}  // namespace
