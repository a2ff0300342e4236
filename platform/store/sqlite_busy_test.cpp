#include "platform/store/sqlite_busy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process_stop.h"
#include "testing/lock_waits_told.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/thread_syscall.h"
#include "testing/wait_until.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A test's bound for a call that must return; never reached when it passes.
constexpr auto kDeadline = 60s;

class SqliteBusy : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = root_.path() / "shared.db";
    sqlite3* db = Open();
    ASSERT_EQ(Exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);"), SQLITE_OK);
    sqlite3_close(db);
  }
  void TearDown() override { ResetProcessStopForTesting(); }

  sqlite3* Open() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    return db;
  }
  static int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  // Another process holding the file's write lock until it is killed.
  std::optional<testing_support::TestChild> Hold() {
    auto holder = testing_support::StartTestChild({"hold-sqlite", file_.string()});
    if (!holder || holder->ReadLine() != "held") return std::nullopt;
    return holder;
  }

  // Runs a write transaction on its own thread; `waiting` becomes the
  // thread's id once it runs.
  std::future<int> Write(sqlite3* db, std::promise<pid_t>& waiting) {
    return std::async(std::launch::async, [db, &waiting] {
      waiting.set_value(testing_support::ThreadId());
      return Exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES(2); COMMIT;");
    });
  }

  // Waits until the thread pauses between tries; false when that cannot be
  // seen here.
  static bool SeenPausing(pid_t tid) {
    return testing_support::WaitUntil([&] { return testing_support::AsleepInAPause(tid).value_or(true); }, kDeadline) &&
           testing_support::AsleepInAPause(tid).value_or(false);
  }

  std::vector<int> Rows() {
    sqlite3* db = Open();
    std::vector<int> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT x FROM t ORDER BY x", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) rows.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  testing_support::ScopedRoot root_;
  std::filesystem::path file_;
};

// A write that meets another process's lock pauses and tries again until
// that process lets go, then goes through.
TEST_F(SqliteBusy, AWriteWaitsForTheLockOfAnotherProcess) {
  auto holder = Hold();
  ASSERT_TRUE(holder);
  sqlite3* db = Open();
  WaitForLocksUntilStop(db, 10min);
  std::promise<pid_t> tid;
  auto written = Write(db, tid);
  const bool pausing = SeenPausing(tid.get_future().get());
  EXPECT_NE(written.wait_for(0s), std::future_status::ready) << "the write did not wait for the lock";
  if (!pausing) GTEST_LOG_(INFO) << "the pause between tries cannot be seen here";
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(kDeadline), process::WaitResult::kExited);
  ASSERT_EQ(written.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(written.get(), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(Rows(), (std::vector<int>{1, 2}));
}

// The wait gives up, the write failing as busy while the other process
// still holds the lock, at the end of its limit and at once when the
// process stop is requested, before the write or during its pause; the
// file keeps what it held and nothing of the failed write. The connection
// still writes what meets no lock.
TEST_F(SqliteBusy, TheStopOrTheLimitEndsTheWait) {
  enum class Stop { kNone, kBefore, kWhilePausing };
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    Stop stop;
  } cases[] = {
      {"the limit passes", 20ms, Stop::kNone},
      {"the stop requested before the write", 10min, Stop::kBefore},
      {"the stop requested during a pause", 10min, Stop::kWhilePausing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessStopForTesting();
    auto holder = Hold();
    ASSERT_TRUE(holder);
    sqlite3* db = Open();
    WaitForLocksUntilStop(db, c.limit);
    if (c.stop == Stop::kBefore) RequestProcessStop();
    std::promise<pid_t> tid;
    auto written = Write(db, tid);
    if (c.stop == Stop::kWhilePausing) {
      SeenPausing(tid.get_future().get());
      RequestProcessStop();
    }
    const bool returned = written.wait_for(kDeadline) == std::future_status::ready;
    const bool still_held = holder->process.IsRunning();
    // Let go in any case: a write that still waits would hold the test.
    holder->process.Kill();
    ASSERT_EQ(holder->process.Wait(kDeadline), process::WaitResult::kExited);
    ASSERT_TRUE(returned) << "the write waited for the lock";
    EXPECT_TRUE(still_held) << "the lock went before the write gave up";
    EXPECT_EQ(written.get(), SQLITE_BUSY);
    EXPECT_EQ(Rows(), std::vector<int>{1});
    EXPECT_EQ(Exec(db, "INSERT INTO t VALUES(3); DELETE FROM t WHERE x = 3;"), SQLITE_OK);
    sqlite3_close(db);
  }
}

// A wait that passes about a second names the file held, once in the
// process however many waits follow; a wait of a moment names nothing.
TEST_F(SqliteBusy, AWaitPastASecondNamesTheHeldFileOnce) {
  testing_support::LockWaitsTold waits;
  auto holder = Hold();
  ASSERT_TRUE(holder);
  sqlite3* db = Open();
  std::promise<pid_t> tid;
  WaitForLocksUntilStop(db, 200ms);
  EXPECT_EQ(Write(db, tid).get(), SQLITE_BUSY);
  EXPECT_TRUE(waits.told().empty()) << "a wait of a moment named the file";
  WaitForLocksUntilStop(db, 1500ms);
  for (int write = 0; write < 2; ++write) {
    std::promise<pid_t> again;
    EXPECT_EQ(Write(db, again).get(), SQLITE_BUSY);
  }
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(kDeadline), process::WaitResult::kExited);
  sqlite3_close(db);
  waits.Restore();
  const auto told = waits.told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::filesystem::path(told[0].first), file_);
  EXPECT_EQ(told[0].second, 1500ms);
}

// A connection that asks for it names each of its waits that passes about a
// second, not only the file's first; a wait of a moment still names
// nothing. A wait named from outside (NameHeldFile, a library's own wait) is
// named once, and counts as the file's first for the connections that name
// once.
TEST_F(SqliteBusy, EachWaitPastASecondIsNamedWhereTheConnectionAsksForIt) {
  testing_support::LockWaitsTold waits;
  auto holder = Hold();
  ASSERT_TRUE(holder);
  sqlite3* db = Open();
  WaitForLocksUntilStop(db, 200ms, LockWaitNaming::kEachWait);
  std::promise<pid_t> tid;
  EXPECT_EQ(Write(db, tid).get(), SQLITE_BUSY);
  EXPECT_TRUE(waits.told().empty()) << "a wait of a moment named the file";
  WaitForLocksUntilStop(db, 1500ms, LockWaitNaming::kEachWait);
  for (int write = 0; write < 2; ++write) {
    std::promise<pid_t> again;
    EXPECT_EQ(Write(db, again).get(), SQLITE_BUSY);
  }
  EXPECT_EQ(waits.told().size(), 2u) << "not each wait was named";

  // The file's path as its connection gives it.
  const std::string path = waits.told()[0].first;
  NameHeldFile(path, 5s);
  NameHeldFile(path, 5s);
  EXPECT_EQ(waits.told().size(), 3u) << "a file named from outside was not named once";
  WaitForLocksUntilStop(db, 1500ms);
  std::promise<pid_t> once;
  EXPECT_EQ(Write(db, once).get(), SQLITE_BUSY);
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(kDeadline), process::WaitResult::kExited);
  sqlite3_close(db);
  waits.Restore();
  const auto told = waits.told();
  ASSERT_EQ(told.size(), 3u) << "the file was named once more";
  for (const auto& [named, limit] : told) EXPECT_EQ(std::filesystem::path(named), file_);
  EXPECT_EQ(told[0].second, 1500ms);
  EXPECT_EQ(told[1].second, 1500ms);
  EXPECT_EQ(told[2].second, 5s);
}

}  // namespace
}  // namespace platform
