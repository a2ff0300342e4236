#include "farsel_sdk/src/report/storage/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/utils/log/log.h"
#include "testing/odd_files.h"
#include "testing/rename_race.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

constexpr int64_t kStart = 1'700'000'000;

// A store in the test's root, with a clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    fs::create_directories(runtime_);
    fs::create_directories(folder_);
    config_.app_key = "KEY";
  }

  std::unique_ptr<RequestStorage> Open(std::string runtime_folder) {
    RequestStorage::Hooks hooks = RequestStorage::DefaultHooks();
    hooks.now_seconds = [this] { return now_.load(); };
    hooks.now_ms = [this] { return now_.load() * 1000; };
    hooks.add_reload_params = [](FarselRequest& request) { request.params["reloaded"] = "1"; };
    hooks.runtime_folder = std::move(runtime_folder);
    auto store = std::make_unique<RequestStorage>(hooks);
    EXPECT_TRUE(store->Init(folder_.string(), config_));
    return store;
  }
  std::unique_ptr<RequestStorage> Open() { return Open(runtime_.string()); }

  static std::shared_ptr<FarselRequest> Request(const std::string& code, int32_t priority = 0) {
    auto request = std::make_shared<FarselRequest>(code, Farsel::ParamMap{{"event_code", code}});
    request->priority = priority;
    request->event_time = 42;
    return request;
  }

  int64_t Record(RequestStorage& store, const std::string& code, int running = 0, int32_t priority = 0) {
    int64_t id = 0;
    EXPECT_TRUE(store.RecordRequest(*Request(code, priority), running, &id));
    return id;
  }

  // A second connection, as another process would have.
  SQLite::Database Peek() const {
    return SQLite::Database(RequestStorage::GetDbFilePath(folder_.string(), "KEY"), SQLite::OPEN_READWRITE);
  }
  std::map<int64_t, int> RunningById() const {
    SQLite::Database db = Peek();
    SQLite::Statement query(db, "SELECT id, running FROM farsel_events");
    std::map<int64_t, int> rows;
    while (query.executeStep()) rows[query.getColumn(0).getInt64()] = query.getColumn(1).getInt();
    return rows;
  }

  static std::vector<std::string> Codes(const std::vector<std::shared_ptr<FarselRequest>>& batch) {
    std::vector<std::string> codes;
    for (const auto& request : batch) codes.push_back(request->event_code);
    return codes;
  }

  ScopedRoot root_;
  fs::path runtime_ = root_.path() / "run";
  fs::path folder_ = root_.path() / "db";
  FarselConfig config_;
  std::atomic<int64_t> now_{kStart};
};

TEST(SdkStoragePath, FolderAndFileName) {
  struct Case {
    std::string folder, expected;
  } cases[] = {
      {"/data/q", "/data/q/fq_K_0e.db"},
      {"/data/q/", "/data/q/fq_K_0e.db"},  // no second separator
      {"", "fq_K_0e.db"},                  // no folder: the name alone
  };
  for (const auto& c : cases) EXPECT_EQ(RequestStorage::GetDbFilePath(c.folder, "K"), c.expected) << c.folder;
}

TEST_F(StoreTest, EmptyFolderGoesToTheUsersAppData) {
  const fs::path data = root_.path() / "xdg-data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(RequestStorage::GetDefaultFolder(""), (data / "Corvane/farsel").string());
  EXPECT_TRUE(fs::is_directory(data / "Corvane/farsel"));
  EXPECT_EQ(RequestStorage::GetDefaultFolder("/given"), "/given");
}

TEST_F(StoreTest, InitFailsWhenTheFileCannotBeMade) {
  testing_support::WriteHostFile(root_.path() / "plain-file", "x");
  RequestStorage store;
  EXPECT_FALSE(store.Init((root_.path() / "plain-file").string(), config_));
  int64_t id = 7;
  EXPECT_FALSE(store.RecordRequest(*Request("a"), 1, &id));
  EXPECT_TRUE(store.LoadPendingRequests().empty());
}

TEST_F(StoreTest, RecordedThenDeliveredLeavesNoRow) {
  auto store = Open();
  const int64_t first = Record(*store, "a", 1);
  const int64_t second = Record(*store, "b", 1);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(store->DeleteRequest(first));
  EXPECT_FALSE(store->DeleteRequest(first));  // already gone
  EXPECT_EQ(RunningById(), (std::map<int64_t, int>{{second, 1}}));
}

TEST_F(StoreTest, StoredRowKeepsTheRequest) {
  auto store = Open();
  auto request = Request("dt_click", 5);
  request->params["report_count"] = "0";
  ASSERT_TRUE(store->RecordRequest(*request, 1, &request->id));

  request->report_count = 2;
  request->params["report_count"] = "2";
  now_ = kStart + 9;
  ASSERT_TRUE(store->UpdateRequest(*request));  // still held: not loadable
  EXPECT_TRUE(store->LoadPendingRequests().empty());
  request->report_count = 3;
  ASSERT_TRUE(store->UpdateFailedRequest(*request));  // parked

  now_ = kStart + 20;
  const auto batch = store->LoadPendingRequests();
  ASSERT_EQ(batch.size(), 1u);
  const FarselRequest& loaded = *batch[0];
  EXPECT_EQ(loaded.id, request->id);
  EXPECT_EQ(loaded.event_code, "dt_click");
  EXPECT_EQ(loaded.priority, 5);
  EXPECT_EQ(loaded.report_count, 3u);
  EXPECT_EQ(loaded.event_time, 42);
  EXPECT_EQ(loaded.load_time, (kStart + 20) * 1000);
  EXPECT_EQ(loaded.params.at("report_count"), "2");
  EXPECT_EQ(loaded.params.at("reloaded"), "1");  // the reload marks come after the rebuild

  SQLite::Database db = Peek();
  EXPECT_EQ(db.execAndGet("SELECT last_upload_failed_time FROM farsel_events").getInt64(), kStart + 9);
  EXPECT_EQ(db.execAndGet("SELECT running FROM farsel_events").getInt(), 1);
}

TEST_F(StoreTest, BackOffAfterTenAttempts) {
  struct Case {
    uint32_t report_count;
    int64_t seconds_since_failure;
    bool loaded;
  } cases[] = {
      {0, 0, true},      {3, 0, true},     {9, 1, true},  // fewer than 10: at every reload
      {10, 64, false},   {10, 65, true},                  // 10: more than 8^2 s
      {11, 81, false},   {11, 82, true},                  // 11: more than 9^2 s
      {12, 100, false},  {12, 101, true},                 // 12: more than 10^2 s
      {40, 1444, false}, {40, 1445, true},                // and on without limit
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    folder_ = root.path();
    auto store = Open("");
    auto request = Request("e");
    ASSERT_TRUE(store->RecordRequest(*request, 1, &request->id));
    request->report_count = c.report_count;
    now_ = kStart;
    ASSERT_TRUE(store->UpdateFailedRequest(*request));
    now_ = kStart + c.seconds_since_failure;
    EXPECT_EQ(store->LoadPendingRequests().size(), c.loaded ? 1u : 0u)
        << c.report_count << " attempts, " << c.seconds_since_failure << " s";
  }
}

TEST_F(StoreTest, BatchesByPriorityThenAge) {
  auto store = Open();
  for (int i = 0; i < 8; ++i) Record(*store, "low" + std::to_string(i), 0, 0);
  Record(*store, "held", 1, 9);  // held by a process: never loaded
  Record(*store, "high0", 0, 3);
  Record(*store, "mid", 0, 1);
  Record(*store, "high1", 0, 3);

  EXPECT_EQ(Codes(store->LoadPendingRequests()), (std::vector<std::string>{"high0", "high1", "mid", "low0", "low1",
                                                                           "low2", "low3", "low4", "low5", "low6"}));
  // Those ten are now held; the next batch is what is left.
  EXPECT_EQ(Codes(store->LoadPendingRequests()), (std::vector<std::string>{"low7"}));
  EXPECT_TRUE(store->LoadPendingRequests().empty());
}

TEST_F(StoreTest, OnlyTheSessionsFirstProcessReleasesHeldRows) {
  auto first = Open();
  const int64_t held = Record(*first, "held", 1);
  {
    auto second = Open();  // the first still runs: its row stays held
    EXPECT_EQ(RunningById().at(held), 1);
    first.reset();
    auto third = Open();  // the second still runs
    EXPECT_EQ(RunningById().at(held), 1);
  }
  // Every earlier process has ended: the next one releases the row.
  auto last = Open();
  EXPECT_EQ(RunningById().at(held), 0);
  EXPECT_EQ(Codes(last->LoadPendingRequests()), std::vector<std::string>{"held"});
}

TEST_F(StoreTest, ALockHolderThatDiesReleasesTheLock) {
  auto store = Open();
  const int64_t held = Record(*store, "held", 1);
  store.reset();
  // A child takes the session's lock and is killed while it holds it.
  const pid_t child = fork();
  if (child == 0) {
    auto mine = Open();
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto next = Open();
  EXPECT_EQ(RunningById().at(held), 0);
}

TEST_F(StoreTest, WithoutARuntimeFolderTheLockSitsBesideTheStore) {
  // No $XDG_RUNTIME_DIR (a sudo shell, cron): rows of ended processes are
  // still released, by the first process on the store, and only by it.
  auto first = Open("");
  const int64_t held = Record(*first, "held", 1);
  {
    auto second = Open("");  // the first still runs
    EXPECT_EQ(RunningById().at(held), 1);
  }
  first.reset();
  auto next = Open("");
  EXPECT_EQ(RunningById().at(held), 0);
  EXPECT_TRUE(fs::is_empty(runtime_));
  EXPECT_TRUE(fs::exists(folder_ / "TFarselClient_KEY.lock"));
}

TEST_F(StoreTest, UnreadableRowsAreSetAsideNotReloadedForever) {
  const fs::path log = root_.path() / "farsel_report.log";
  Farsel::Logger::SetProcessLogPathForTesting(log.string());
  auto store = Open();
  std::vector<int64_t> bad;
  {
    SQLite::Database db = Peek();
    // More unreadable rows than a batch holds, ahead of the good ones.
    for (const char* content : {"not json", "[\"a\"]", "{\"a\":1}", "{\"a\":null}", "{\"a\":{}}", "{", "", "\"s\"",
                                "{\"x\":[]}", "{\"b\":true}", "{\"c\":2.5}", "nul"}) {
      SQLite::Statement insert(db,
                               "INSERT INTO farsel_events (event_code, priority, report_count, event_time, "
                               "event_content, last_upload_failed_time, running) VALUES ('bad', 0, 0, 0, ?, 0, 0)");
      insert.bind(1, content, static_cast<int>(strlen(content)));
      insert.exec();
      bad.push_back(db.getLastInsertRowid());
    }
  }
  Record(*store, "good1");
  Record(*store, "good2");

  // The first reload sets aside as many as the batch reached; the good rows
  // come through by the second at the latest, never starved.
  std::vector<std::string> loaded;
  for (int i = 0; i < 3; ++i) {
    for (const auto& code : Codes(store->LoadPendingRequests())) loaded.push_back(code);
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"good1", "good2"}));
  const auto rows = RunningById();
  for (const int64_t id : bad) EXPECT_EQ(rows.at(id), -1) << id;  // kept, set aside

  // A later session's first process leaves them aside.
  store.reset();
  auto next = Open();
  for (const int64_t id : bad) EXPECT_EQ(RunningById().at(id), -1) << id;
  Farsel::ShutdownLog();
  EXPECT_NE(ReadHostFile(log).find("LoadPendingRequests json parse error - " + std::to_string(bad[0]) + "\n"),
            std::string::npos);
}

TEST_F(StoreTest, AFailingReloadRollsItsMarksBack) {
  auto store = Open();
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Record(*store, "e" + std::to_string(i)));
  {
    // The third mark fails, after two rows were marked.
    SQLite::Database db = Peek();
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF running ON farsel_events WHEN NEW.id = " + std::to_string(ids[2]) +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_TRUE(store->LoadPendingRequests().empty());
  for (const auto& [id, running] : RunningById()) EXPECT_EQ(running, 0) << id;

  Peek().exec("DROP TRIGGER refuse");
  EXPECT_EQ(store->LoadPendingRequests().size(), 5u);
}

TEST_F(StoreTest, TwoProcessesWritingAtOnceBothSucceed) {
  auto first = Open();
  auto second = Open();
  constexpr int kRows = 300;
  std::atomic<int> failures{0};
  const auto write = [&](RequestStorage& store, const std::string& code) {
    for (int i = 0; i < kRows; ++i) {
      // Half the rows inside grouped writes, which hold the lock longer.
      if (i % 20 == 0) store.BeginWrites();
      int64_t id = 0;
      if (!store.RecordRequest(*Request(code), 1, &id)) ++failures;
      if (i % 20 == 9) store.EndWrites();
      if (i % 3 == 0 && !store.DeleteRequest(id)) ++failures;
    }
    store.EndWrites();
  };
  std::thread a([&] { write(*first, "a"); });
  std::thread b([&] { write(*second, "b"); });
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(RunningById().size(), 2u * (kRows - kRows / 3));
}

// The host's stop for the store's waits: each pause waits for it, counted.
struct HostStop {
  std::mutex mu;
  std::condition_variable changed;
  bool stop = false;
  int pauses = 0;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> named;
};
HostStop& Host() {
  static HostStop host;
  return host;
}
bool PauseUntilHostStop(std::chrono::milliseconds pause) {
  HostStop& host = Host();
  std::unique_lock lock(host.mu);
  ++host.pauses;
  return host.changed.wait_for(lock, pause, [&] { return host.stop; });
}
void NameHeld(const std::string& path, std::chrono::milliseconds limit) {
  HostStop& host = Host();
  std::lock_guard lock(host.mu);
  host.named.emplace_back(path, limit);
}

// Another process holds the store (its write transaction open) while a
// write waits, far longer than the test's bound: once the wait passes about
// a second the store is named held, to the host, once however long the
// wait goes on; the host's stop then ends the wait at once, the write
// failing while the store is still held.
TEST_F(StoreTest, AHeldStoreIsNamedOnceAndItsWaitEndsWithTheHostsStop) {
  constexpr auto kDeadline = std::chrono::seconds(30);
  const Farsel::FileLockPause previous_pause = Farsel::SetFileLockPause(&PauseUntilHostStop);
  const Farsel::FileLockWaitHandler previous_handler = Farsel::SetFileLockWaitHandler(&NameHeld);
  RequestStorage::Hooks hooks = RequestStorage::DefaultHooks();
  hooks.runtime_folder = runtime_.string();
  hooks.lock_wait = std::chrono::minutes(10);
  RequestStorage store(hooks);
  ASSERT_TRUE(store.Init(folder_.string(), config_));
  const std::string path = RequestStorage::GetDbFilePath(folder_.string(), "KEY");
  auto holder = testing_support::StartTestChild({"hold-sqlite", path});
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "held");

  auto written = std::async(std::launch::async, [&] { return store.RecordRequest(*Request("e"), 0, nullptr); });
  HostStop& host = Host();
  const auto named_count = [&] {
    std::lock_guard lock(host.mu);
    return host.named.size();
  };
  const auto pauses = [&] {
    std::lock_guard lock(host.mu);
    return host.pauses;
  };
  const bool named = testing_support::WaitUntil([&] { return named_count() > 0; }, kDeadline);
  // The wait goes on after it is named: several pauses more.
  const int pauses_when_named = pauses();
  const bool went_on =
      named && testing_support::WaitUntil([&] { return pauses() >= pauses_when_named + 5; }, kDeadline);
  {
    std::lock_guard lock(host.mu);
    host.stop = true;
  }
  host.changed.notify_all();
  const bool returned = written.wait_for(kDeadline) == std::future_status::ready;
  const bool still_held = holder->process.IsRunning();
  // Let go in any case: a write that still waits would hold the test.
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(kDeadline), platform::process::WaitResult::kExited);
  Farsel::SetFileLockPause(previous_pause);
  Farsel::SetFileLockWaitHandler(previous_handler);
  EXPECT_TRUE(named) << "the held store was not named";
  EXPECT_TRUE(went_on);
  ASSERT_TRUE(returned) << "the wait went on after the host's stop";
  EXPECT_TRUE(still_held) << "the lock went before the write gave up";
  EXPECT_FALSE(written.get());
  std::lock_guard lock(host.mu);
  ASSERT_EQ(host.named.size(), 1u);
  EXPECT_EQ(host.named[0].first, path);
  EXPECT_EQ(host.named[0].second, std::chrono::minutes(10));
}

TEST_F(StoreTest, ADamagedStoreIsSetAsideAndAFreshOneBegun) {
  // A file with more pages than the header and the schema: every damage
  // below meets the table's content.
  const auto fill = [this] {
    auto store = Open();
    const std::string big(900, 'x');
    for (int i = 0; i < 60; ++i) {
      auto request = Request("old" + std::to_string(i));
      request->params["pad"] = big;
      ASSERT_TRUE(store->RecordRequest(*request, 0, nullptr));
    }
  };
  const auto overwrite = [](const fs::path& file, uintmax_t offset, size_t size) {
    std::minstd_rand random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"header overwritten", [&](const fs::path& file) { overwrite(file, 0, 100); }},
      {"random pages",
       [&](const fs::path& file) {
         for (uintmax_t page : {3u, 7u, 12u}) overwrite(file, page * 4096, 4096);
       }},
      {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 3); }},
  };
  const fs::path log = root_.path() / "farsel_report.log";
  Farsel::Logger::SetProcessLogPathForTesting(log.string());
  // The host hears of each one too.
  static std::vector<std::string> told;
  told.clear();
  const Farsel::StoreSetAsideHandler previous =
      Farsel::SetStoreSetAsideHandler([](const std::string& damaged, const std::string& kept, bool moved) {
        told.push_back(damaged + " -> " + kept + (moved ? "" : " (not moved)"));
      });
  std::vector<std::string> asides;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    folder_ = root_.path() / ("db" + std::to_string(n));
    fs::create_directories(folder_);
    fill();
    const fs::path file = RequestStorage::GetDbFilePath(folder_.string(), "KEY");
    ASSERT_GT(fs::file_size(file), 16u * 4096);
    ASSERT_FALSE(fs::exists(file.string() + "-wal"));  // all of it in the file, at rest
    c.damage(file);

    now_ = kStart + 5;
    auto store = Open();  // a fresh store
    EXPECT_EQ(Record(*store, "new"), 1);
    EXPECT_EQ(Codes(store->LoadPendingRequests()), std::vector<std::string>{"new"});
    // The damaged file is kept aside under a dated name, and said so.
    const std::string aside = file.string() + ".corrupt-" + std::to_string(kStart + 5);
    EXPECT_TRUE(fs::exists(aside));
    asides.push_back(aside);
    EXPECT_EQ(told, std::vector<std::string>{file.string() + " -> " + aside});
    told.clear();
  }
  Farsel::SetStoreSetAsideHandler(previous);
  Farsel::ShutdownLog();
  const std::string text = ReadHostFile(log);
  for (const std::string& aside : asides) {
    EXPECT_NE(text.find("db file damaged, moved to " + aside), std::string::npos) << aside;
  }
}

// The store and its journals are one: a folder, a FIFO or a link at the
// store is set aside with its journals, as a damaged store is; at a journal,
// the journal alone (a -wal with its -shm). The host hears of it, and the
// store takes new events. Nothing blocks on a FIFO, also not at the
// rollback journal, which SQLite looks for before the log.
TEST_F(StoreTest, AStoreThatIsNoRegularFileIsSetAsideAndAFreshOneBegun) {
  const fs::path log = root_.path() / "farsel_report.log";
  Farsel::Logger::SetProcessLogPathForTesting(log.string());
  static std::vector<std::string> told;
  told.clear();
  const Farsel::StoreSetAsideHandler previous =
      Farsel::SetStoreSetAsideHandler([](const std::string& damaged, const std::string& kept, bool moved) {
        told.push_back(damaged + " -> " + kept + (moved ? "" : " (not moved)"));
      });
  std::vector<std::string> odd_paths;
  int n = 0;
  for (const char* at : {"", "-journal", "-wal", "-shm"}) {
    for (const testing_support::Odd kind : testing_support::kNoFileKinds) {
      SCOPED_TRACE(std::string("store") + at + ": " + testing_support::Name(kind));
      folder_ = root_.path() / ("db" + std::to_string(n++));
      fs::create_directories(folder_);
      const fs::path file = RequestStorage::GetDbFilePath(folder_.string(), "KEY");
      if (*at != '\0') Record(*Open(), "old");  // a store beside the journal, kept aside with it
      const fs::path odd = file.string() + at;
      testing_support::Make(kind, odd);
      const fs::file_type odd_type = fs::symlink_status(odd).type();
      odd_paths.push_back(odd.string());

      now_ = kStart + 5;
      auto store = testing_support::WithoutHanging(odd, [&] { return Open(); });
      Record(*store, "new");
      // A journal goes alone: the store keeps the events folded into it.
      const std::vector<std::string> pending =
          *at == '\0' ? std::vector<std::string>{"new"} : std::vector<std::string>{"old", "new"};
      EXPECT_EQ(Codes(store->LoadPendingRequests()), pending);
      const std::string tag = ".corrupt-" + std::to_string(kStart + 5);
      EXPECT_EQ(fs::symlink_status(odd.string() + tag).type(), odd_type);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_EQ(told, std::vector<std::string>{odd.string() + " -> " + odd.string() + tag});
      told.clear();
    }
  }
  Farsel::SetStoreSetAsideHandler(previous);
  Farsel::ShutdownLog();
  const std::string text = ReadHostFile(log);
  for (const std::string& odd : odd_paths) {
    EXPECT_NE(text.find("db file is not a regular file: " + odd), std::string::npos) << odd;
  }
}

// A store set aside in a second that already has a kept copy keeps both.
TEST_F(StoreTest, ASetAsideNeverReplacesAKeptCopy) {
  const fs::path file = RequestStorage::GetDbFilePath(folder_.string(), "KEY");
  const std::string tag = ".corrupt-" + std::to_string(kStart + 5);
  now_ = kStart + 5;
  for (const char* content : {"first", "second", "third"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content << std::string(5000, 'x');
    auto store = Open();
    EXPECT_EQ(Record(*store, "new"), 1);
  }
  EXPECT_EQ(ReadHostFile(file.string() + tag).substr(0, 5), "first");
  EXPECT_EQ(ReadHostFile(file.string() + tag + ".1").substr(0, 6), "second");
  EXPECT_EQ(ReadHostFile(file.string() + tag + ".2").substr(0, 5), "third");
}

// The name a set-aside chose, taken by someone else between the look and
// the move: what stands there now is never replaced; the damaged store
// takes the next tag. The race is run for real, in a child stopped at its
// first move.
TEST_F(StoreTest, ANameTakenBetweenTheLookAndTheMoveIsNeverReplaced) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the race is run with x86-64 system call numbers";
#endif
  const fs::path file = RequestStorage::GetDbFilePath(folder_.string(), "KEY");
  const std::string taken = file.string() + ".corrupt-" + std::to_string(kStart);
  std::ofstream(file, std::ios::binary) << "damaged" << std::string(5000, 'x');
  bool took = false;
  EXPECT_TRUE(testing_support::RaceTheFirstMove(
      [&] {
        auto store = Open();
        EXPECT_EQ(Record(*store, "new"), 1);
      },
      [&] { testing_support::WriteHostFile(taken, "someone's"); }, &took));
  EXPECT_TRUE(took) << "the child made no move";
  EXPECT_EQ(ReadHostFile(taken).substr(0, 16), "someone's");
  EXPECT_EQ(ReadHostFile(taken + ".1").substr(0, 7), "damaged");
}

}  // namespace
