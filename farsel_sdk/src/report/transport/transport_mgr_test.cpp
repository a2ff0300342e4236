#include "farsel_sdk/src/report/transport/transport_mgr.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>

#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/storage/storage.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScopedRoot;

using testing_support::WaitUntil;

// A sender double: each attempt adds one to the count as an upload does,
// records itself, may wait at the gate, and posts the scripted outcome.
class ScriptedSender : public TransportMgr::Sender {
 public:
  // Outcome of an attempt by its count (1 for the first); default success.
  std::function<bool(const FarselRequest&)> outcome = [](const FarselRequest&) { return true; };
  // Runs at the start of each attempt, on the worker.
  std::function<void(TransportMgr&, FarselRequest&)> on_attempt;

  void Run(TransportMgr& manager, const std::shared_ptr<FarselRequest>& request) override {
    ++request->report_count;
    {
      std::unique_lock lock(mutex_);
      attempts_.emplace_back(request->event_code, request->report_count);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    if (on_attempt) on_attempt(manager, *request);
    const bool ok = outcome(*request);
    {
      std::lock_guard lock(mutex_);
      --running_;
      ++finished_;
    }
    if (ok) {
      manager.PostSucceed(request);
    } else {
      manager.PostFailed(request);
    }
  }
  void Pack(FarselRequest& request) override { request.frame = "packed " + request.params["report_count"]; }

  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, uint32_t>> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  size_t attempt_count() { return attempts().size(); }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int max_running() {
    std::lock_guard lock(mutex_);
    return max_running_;
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::vector<std::pair<std::string, uint32_t>> attempts_;
  int running_ = 0, max_running_ = 0, finished_ = 0;
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    fs::create_directories(runtime_);
    config_.app_key = "KEY";
    config_.db_path = root_.path().string();
    config_.stop_wait_ms = 10'000;
  }

  std::unique_ptr<TransportMgr> Make(int workers = 2, std::chrono::milliseconds reload = 1h,
                                     std::chrono::milliseconds pass = 300ms) {
    TransportMgr::Options options;
    options.config = config_;
    options.worker_count = workers;
    options.reload_interval = reload;
    options.pass_interval = pass;
    options.sender = sender_;
    options.make_storage = [this] {
      auto store = MakeStore();
      store_ = store.get();
      return store;
    };
    return std::make_unique<TransportMgr>(options);
  }

  std::unique_ptr<RequestStorage> MakeStore() const {
    RequestStorage::Hooks hooks = RequestStorage::DefaultHooks();
    hooks.runtime_folder = runtime_.string();
    hooks.lock_wait = lock_wait_;
    return std::make_unique<RequestStorage>(hooks);
  }

  static std::shared_ptr<FarselRequest> Request(const std::string& code) {
    auto request = std::make_shared<FarselRequest>(code, Farsel::ParamMap{{"report_count", "0"}});
    request->frame = "packed 0";
    return request;
  }

  struct Row {
    int64_t report_count;
    int running;
    std::string content;
  };
  std::map<std::string, Row> Rows() const {
    const auto path = RequestStorage::GetDbFilePath(config_.db_path, "KEY");
    std::map<std::string, Row> rows;
    if (!fs::exists(path)) return rows;
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT event_code, report_count, running, event_content FROM farsel_events");
    while (query.executeStep()) {
      rows[query.getColumn(0).getString()] = {query.getColumn(1).getInt64(), query.getColumn(2).getInt(),
                                              query.getColumn(3).getString()};
    }
    return rows;
  }

  ScopedRoot root_;
  fs::path runtime_ = root_.path() / "run";
  FarselConfig config_;
  std::shared_ptr<ScriptedSender> sender_ = std::make_shared<ScriptedSender>();
  RequestStorage* store_ = nullptr;  // the last manager's store, once made
  std::chrono::milliseconds lock_wait_{RequestStorage::kBusyTimeoutMs};
};

TEST(SdkWorkerPool, WorkerCountFromHardwareThreads) {
  const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {64, 4}};
  for (const auto& [threads, workers] : cases) EXPECT_EQ(UploadWorkerPool::WorkerCountFor(threads), workers) << threads;
}

TEST_F(TransportTest, OutcomesOfAttempts) {
  struct Case {
    const char* name;
    bool store;
    int succeed_at;  // the attempt that succeeds; 0: none
    std::vector<uint32_t> attempts;
    bool row_left;  // parked in the store
  } cases[] = {
      {"delivered at once", true, 1, {1}, false},
      {"delivered at the third attempt", true, 3, {1, 2, 3}, false},
      {"always failing: three in a row, then parked", true, 0, {1, 2, 3}, true},
      {"no store, delivered", false, 2, {1, 2}, false},
      {"no store, always failing: dropped after three", false, 0, {1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    config_.db_path = root.path().string();
    config_.storage_enabled = c.store ? 1 : 0;
    sender_ = std::make_shared<ScriptedSender>();
    sender_->outcome = [&c](const FarselRequest& r) { return static_cast<int>(r.report_count) == c.succeed_at; };
    auto manager = Make();
    manager->Start();
    manager->Start();  // a second Start does nothing
    manager->AddRequest(Request("e"));
    ASSERT_TRUE(WaitUntil([&] { return sender_->attempt_count() >= c.attempts.size(); }));
    if (c.row_left) {
      ASSERT_TRUE(WaitUntil([&] { return Rows().count("e") && Rows().at("e").running == 0; }));
    }
    manager->Stop();
    EXPECT_TRUE(manager->drained());  // nothing held any more
    std::vector<uint32_t> counts;
    for (const auto& [code, count] : sender_->attempts()) counts.push_back(count);
    EXPECT_EQ(counts, c.attempts);
    const auto rows = Rows();
    if (c.row_left) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows.at("e").report_count, 3);
      // The stored content carries the count that the next upload sends.
      EXPECT_EQ(rows.at("e").content, "{\"report_count\":\"3\"}");
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST_F(TransportTest, AParkedRequestIsTriedOncePerReload) {
  sender_->outcome = [](const FarselRequest&) { return false; };
  auto manager = Make(2, 100ms);
  manager->Start();
  manager->AddRequest(Request("e"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->attempt_count() >= 5; }));
  manager->Stop();
  const auto attempts = sender_->attempts();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(attempts[i].second, i + 1);
  // Every attempt after the third came from a reload, and was parked again.
  EXPECT_EQ(Rows().at("e").running, 0);
  EXPECT_GE(Rows().at("e").report_count, 5);
}

TEST_F(TransportTest, UploadsRunOnTheWorkersAtOnce) {
  sender_->Close();
  auto manager = Make(3);
  manager->Start();
  for (int i = 0; i < 10; ++i) manager->AddRequest(Request("e" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return sender_->running() == 3; }));
  sender_->Open();
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == 10; }));
  manager->Stop();
  EXPECT_EQ(sender_->max_running(), 3);
  EXPECT_EQ(sender_->attempt_count(), 10u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(TransportTest, StopWithoutStartWaitsTheStopWait) {
  config_.stop_wait_ms = 200;
  auto manager = Make();
  const auto start = std::chrono::steady_clock::now();
  manager->Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(manager->drained());
}

TEST_F(TransportTest, StopDrainsWhatItHoldsAndWhatComesMeanwhile) {
  sender_->Close();
  std::atomic<bool> added{false};
  sender_->on_attempt = [&](TransportMgr& manager, FarselRequest&) {
    // Handed over while the stopping loop still runs: sent with the drain.
    if (!manager.running && !added.exchange(true)) {
      manager.AddRequest(Request("late"));
    }
  };
  auto manager = Make(2);
  manager->Start();
  for (int i = 0; i < 6; ++i) manager->AddRequest(Request("e" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return sender_->running() == 2; }));
  std::thread opener([&] {
    WaitUntil([&] { return !manager->running; });
    sender_->Open();
  });
  manager->Stop();
  opener.join();
  EXPECT_TRUE(manager->drained());
  EXPECT_EQ(sender_->attempt_count(), 7u);
  EXPECT_TRUE(Rows().empty());

  // After Stop: neither stored nor sent.
  manager->AddRequest(Request("after"));
  manager.reset();
  EXPECT_EQ(sender_->attempt_count(), 7u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(TransportTest, WhenTheStopWaitEndsUploadsInHandFinishAndTheRestWaitsForTheNextRun) {
  config_.stop_wait_ms = 50;
  sender_->Close();
  auto manager = Make(2);
  manager->Start();
  for (int i = 0; i < 5; ++i) manager->AddRequest(Request("e" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return sender_->running() == 2; }));
  // The two uploads in hand hang well past the stop wait, as an upload to a
  // silent server does until its time-out; Stop waits for them.
  std::thread opener([&] {
    WaitUntil([&] { return !manager->running; });
    std::this_thread::sleep_for(1500ms);
    sender_->Open();
  });
  manager->Stop();
  EXPECT_EQ(sender_->finished(), 2);
  opener.join();
  EXPECT_FALSE(manager->drained());
  EXPECT_EQ(sender_->attempt_count(), 2u);  // queued uploads were dropped
  // The two delivered are gone from the store; the rest were given back to
  // it at the stop (parked, not held), and the next run delivers them.
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 3u);
  for (const auto& [code, row] : rows) EXPECT_EQ(row.running, 0) << code;
  manager.reset();

  auto next = Make(2, 50ms);
  next->Start();
  ASSERT_TRUE(WaitUntil([&] { return Rows().empty(); }));
  next->Stop();
  EXPECT_EQ(sender_->attempt_count(), 5u);
}

// Another process holds the store's lock (its write transaction open) when
// an event comes, and the stop follows: the stop does not wait out the lock.
// The store's writes give up once the stop's wait is over, the event they
// could not keep is not kept, and the store holds nothing half-written. The
// store's own wait for the lock is far beyond the test's bound.
TEST_F(TransportTest, TheStopDoesNotWaitOutTheLockOfAnotherProcess) {
  config_.stop_wait_ms = 100;
  lock_wait_ = 10min;
  auto manager = Make();
  manager->Start();
  auto holder = testing_support::StartTestChild({"hold-sqlite", RequestStorage::GetDbFilePath(config_.db_path, "KEY")});
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "held");
  manager->AddRequest(Request("e"));
  auto stopped = std::async(std::launch::async, [&] { manager->Stop(); });
  const bool returned = stopped.wait_for(60s) == std::future_status::ready;
  const bool still_held = holder->process.IsRunning();
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(60s), platform::process::WaitResult::kExited);
  ASSERT_TRUE(returned) << "the stop waited for the lock";
  EXPECT_TRUE(still_held);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(TransportTest, StopFromAWorkerAndAnotherThreadAtOnce) {
  std::atomic<int> stops{0};
  sender_->on_attempt = [&](TransportMgr& manager, FarselRequest&) {
    manager.Stop();
    ++stops;
  };
  config_.stop_wait_ms = 200;
  auto manager = Make(2);
  manager->Start();
  manager->AddRequest(Request("e"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->attempt_count() == 1; }));
  manager->Stop();
  ASSERT_TRUE(WaitUntil([&] { return stops == 1; }));
  manager.reset();
}

TEST_F(TransportTest, StoredRowsGoFromTheFirstPassAndABacklogKeepsGoing) {
  // 25 events an earlier run parked: a run that lives well under the
  // reload interval delivers them all, batch after batch.
  {
    auto store = MakeStore();
    ASSERT_TRUE(store->Init(config_.db_path, config_));
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(store->RecordRequest(*Request("old" + std::to_string(i)), 0, nullptr));
  }
  ASSERT_EQ(Rows().size(), 25u);
  auto manager = Make(2, 1h);
  manager->Start();
  EXPECT_TRUE(WaitUntil([&] { return Rows().empty(); }, 10s)) << Rows().size() << " rows left";
  manager->Stop();
  EXPECT_EQ(sender_->attempt_count(), 25u);
}

TEST_F(TransportTest, ABacklogStopsReloadingOnceUploadsFail) {
  // Outside the interval, reloads follow each other only while they are
  // delivered: an outage must not spin through the store.
  {
    auto store = MakeStore();
    ASSERT_TRUE(store->Init(config_.db_path, config_));
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(store->RecordRequest(*Request("old" + std::to_string(i)), 0, nullptr));
  }
  sender_->outcome = [](const FarselRequest&) { return false; };
  auto manager = Make(2, 1h);
  manager->Start();
  ASSERT_TRUE(WaitUntil([&] {
    int parked = 0;
    for (const auto& [code, row] : Rows()) parked += row.report_count == 3 && row.running == 0;
    return parked == 10;
  }));
  manager->Stop();
  EXPECT_EQ(sender_->attempt_count(), 30u);  // the first batch, three times each
}

TEST_F(TransportTest, AFailedCommitLeavesNoStaleRowId) {
  // The first pass's commit fails: "a" lost its row, and SQLite gives its id
  // to "b". Delivering "a" must not delete "b"'s row.
  sender_->Close();
  sender_->outcome = [](const FarselRequest& r) { return r.event_code == "a"; };
  auto manager = Make(2);
  manager->Start();
  store_->FailCommitsForTesting(1);
  manager->AddRequest(Request("a"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->running() == 1; }));
  manager->AddRequest(Request("b"));
  ASSERT_TRUE(WaitUntil([&] { return Rows().count("b") == 1; }));
  sender_->Open();
  ASSERT_TRUE(WaitUntil([&] { return Rows().count("b") && Rows().at("b").report_count == 3; }));
  manager->Stop();
  const auto rows = Rows();
  ASSERT_EQ(rows.count("b"), 1u);
  EXPECT_EQ(rows.at("b").running, 0);
  EXPECT_EQ(rows.count("a"), 0u);
}

TEST_F(TransportTest, AParkUndoneByAFailedCommitIsMadeAgainAndDeliveredInTheRun) {
  // "p" fails three times and is parked; the commit of that park fails, so
  // its row stays marked held. The park must be made again, so that a
  // reload of this run delivers it.
  sender_->outcome = [](const FarselRequest& r) { return r.report_count > TransportMgr::kAttemptsInARow; };
  auto manager = Make(2, 50ms);
  manager->Start();
  store_->FailParkCommitsForTesting(1);
  manager->AddRequest(Request("p"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == 4 && Rows().empty(); }))
      << sender_->finished() << " attempts finished, " << Rows().size() << " rows";
  manager->Stop();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(sender_->attempt_count(), 4u);
}

TEST_F(TransportTest, WorkIsTakenUpAtOnceWithoutWaitingForAPass) {
  // No pass comes on its own within the test: every step must be woken by
  // the work itself. More requests than are queued ahead for the workers
  // arrive at once, then, with the loop idle, one more.
  auto manager = Make(2, 1h, 1h);
  manager->Start();
  const int burst = static_cast<int>(TransportMgr::kUploadsAhead) * 2 + 17;
  for (int i = 0; i < burst; ++i) manager->AddRequest(Request("e" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == burst && Rows().empty(); }))
      << sender_->finished() << " finished, " << Rows().size() << " rows";
  EXPECT_LE(sender_->max_running(), 2);  // never more uploads under way than workers

  manager->AddRequest(Request("later"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == burst + 1 && Rows().empty(); }))
      << sender_->finished() << " finished, " << Rows().size() << " rows";
  manager->Stop();
  EXPECT_TRUE(manager->drained());
  EXPECT_EQ(sender_->attempt_count(), static_cast<size_t>(burst + 1));
}

TEST_F(TransportTest, ADeleteInAFailedCommitIsMadeByTheNextOne) {
  // "a" is delivered while "b" is still uploading, so its delete waits for
  // the next commit; that commit (with "c"'s insert) fails. "a"'s row must
  // still go, and "c", whose insert was rolled back, must touch no row.
  std::mutex mutex;
  std::condition_variable released;
  bool b_started = false;
  bool release_b = false;
  sender_->on_attempt = [&](TransportMgr&, FarselRequest& request) {
    std::unique_lock lock(mutex);
    if (request.event_code == "a") {
      // "a" ends only once "b" is in hand, however the passes fall.
      released.wait(lock, [&] { return b_started; });
    } else if (request.event_code == "b") {
      b_started = true;
      released.notify_all();
      released.wait(lock, [&] { return release_b; });
    }
  };
  auto manager = Make(2, 1h, 1h);
  // Whatever fails below, "b"'s worker is let go before the manager joins it.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        flag = true;
      }
      cv.notify_all();
    }
  } release_at_exit{mutex, released, release_b};
  manager->Start();
  manager->AddRequest(Request("a"));
  manager->AddRequest(Request("b"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == 1 && Rows().size() == 2; }));
  store_->FailCommitsForTesting(1);
  manager->AddRequest(Request("c"));
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == 2; }));
  {
    std::lock_guard lock(mutex);
    release_b = true;
  }
  released.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return sender_->finished() == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return Rows().empty(); })) << Rows().size() << " rows left";
  manager->Stop();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(sender_->attempt_count(), 3u);
}

}  // namespace
