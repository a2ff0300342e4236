// The SDK's delivery end to end: the report driver program (testing/
// report_driver) hands events to the transport, which stores and uploads
// them to the test collector on 127.0.0.1, through an outage of the
// collector and across a process killed mid-run. Every event must arrive;
// duplicates are allowed (an upload delivered just before a failure or a kill
// is sent again) and are counted and shown.
//
// 3,000 events keep each test within seconds under the sanitizers (the
// collector's decryption is the slow part); NUVAREL_DELIVERY_EVENTS=10000
// runs the full load.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "farsel_sdk/src/report/storage/storage.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_collector::FakeCollector;
using testing_support::ScopedRoot;
using testing_support::TestChild;

const int kEvents = [] {
  const char* events = std::getenv("NUVAREL_DELIVERY_EVENTS");
  return events != nullptr && std::atoi(events) > 0 ? std::atoi(events) : 3000;
}();

using testing_support::WaitUntil;

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    fs::create_directories(root_.path() / "run");
    fs::create_directories(db_);
    setenv("XDG_RUNTIME_DIR", (root_.path() / "run").c_str(), 1);
    testing_support::WriteHostFile(key_file_, keys_->public_key_pem());
  }

  // A collector that can come back on its port after an outage: the port
  // lies below the ephemeral range, since the uploads' own connections to
  // the vanished port could otherwise be given that very port as their local
  // one (a connection to itself) and hold it.
  void StartRestartableCollector() {
    std::minstd_rand random(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 50 && !collector_; ++attempt) {
      FakeCollector::Options options;
      options.port = static_cast<uint16_t>(20000 + random() % 12000);
      options.keys = keys_;
      options.event_sink = Sink();
      collector_ = FakeCollector::Start(options);
    }
    ASSERT_TRUE(collector_);
    port_ = collector_->port();
  }

  void StartCollector(uint16_t port, fake_collector::Mode mode = fake_collector::Mode::kOk, int slow_ms = 0) {
    FakeCollector::Options options;
    options.port = port;
    options.keys = keys_;
    options.mode = mode;
    options.slow_ms = slow_ms;
    // Counted from the first upload: a driver retrying against the port
    // delivers the moment the collector listens again.
    options.event_sink = Sink();
    collector_ = FakeCollector::Start(options);
    ASSERT_TRUE(collector_);
    port_ = collector_->port();
  }

  std::function<void(const fake_collector::ReceivedEvent&)> Sink() {
    return [this](const fake_collector::ReceivedEvent& event) {
      for (const auto& [key, value] : event.params) {
        if (key != "n") continue;
        std::unique_lock lock(mutex_);
        // A closed gate holds the collector's answer: the upload waits, and
        // what it carried is counted once the gate opens.
        gate_cv_.wait(lock, [&] { return !gate_closed_; });
        ++arrivals_[std::stoi(value)];
        if (close_gate_at_ > 0 && arrivals_.size() >= close_gate_at_) {
          gate_closed_ = true;
          close_gate_at_ = 0;
        }
      }
    };
  }

  // Closes the gate once `distinct` events have arrived.
  void CloseGateAt(size_t distinct) {
    std::lock_guard lock(mutex_);
    close_gate_at_ = distinct;
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = false;
    gate_cv_.notify_all();
  }
  void TearDown() override {
    OpenGate();
    collector_.reset();
  }

  std::optional<TestChild> StartDriver(int events, int reload_ms, int first = 0, int stop_wait_ms = 5000) {
    return testing_support::StartTestChild(
        {"--port", std::to_string(port_), "--key", key_file_.string(), "--db", db_.string(), "--events",
         std::to_string(events), "--first", std::to_string(first), "--reload-ms", std::to_string(reload_ms),
         "--stop-wait-ms", std::to_string(stop_wait_ms)},
        fs::path(NUVAREL_BIN_DIR) / "farsel_report_driver");
  }

  // The collector as a program of its own (bin/fake_collector), so that it
  // can be killed: its key pair in a file, so that each one started again
  // reads what the driver packed for the first; its events counted from its
  // output by a thread of their own.
  struct CollectorProgram {
    TestChild child;
    std::thread reader;
  };
  std::unique_ptr<CollectorProgram> StartCollectorProgram(uint16_t port) {
    auto child = testing_support::StartTestChild(
        {"--port", std::to_string(port), "--key", (root_.path() / "collector.pem").string()},
        fs::path(NUVAREL_BIN_DIR) / "fake_collector");
    if (!child) return nullptr;
    const auto ready = nlohmann::json::parse(child->ReadLine(60s).value_or(""), nullptr, false);
    if (!ready.is_object() || !ready.contains("ready")) return nullptr;
    testing_support::WriteHostFile(key_file_, ready["ready"]["public_key"].get<std::string>());
    auto program = std::make_unique<CollectorProgram>(CollectorProgram{std::move(*child), {}});
    program->reader = std::thread([this, child = &program->child] {
      while (const auto line = child->ReadLine(600s)) {
        const auto event = nlohmann::json::parse(*line, nullptr, false);
        if (!event.is_object() || !event.contains("params")) continue;
        std::lock_guard lock(mutex_);
        ++arrivals_[std::stoi(event["params"].value("n", "-1"))];
      }
    });
    return program;
  }
  static void KillCollectorProgram(std::unique_ptr<CollectorProgram> program) {
    program->child.process.Kill();
    program->child.process.Wait(60s);
    program->reader.join();  // its output ends with the program
  }

  // The driver's next JSON line; any other line is skipped.
  static nlohmann::json NextLine(TestChild& child) {
    while (const auto line = child.ReadLine(120s)) {
      const auto parsed = nlohmann::json::parse(*line, nullptr, false);
      if (parsed.is_object()) return parsed;
    }
    return nlohmann::json();
  }

  // Asks the driver to stop and waits for it: whether it drained.
  static bool StopDriver(TestChild& driver) {
    kill(static_cast<pid_t>(driver.process.pid()), SIGTERM);
    const nlohmann::json stopped = NextLine(driver);
    uint32_t code = 1;
    EXPECT_EQ(driver.process.Wait(60s, &code), platform::process::WaitResult::kExited);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(stopped.is_object()) << "no stop line";
    return stopped.is_object() && stopped.value("drained", false);
  }

  size_t Distinct() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  int Duplicates() {
    std::lock_guard lock(mutex_);
    int duplicates = 0;
    for (const auto& [n, count] : arrivals_) duplicates += count - 1;
    return duplicates;
  }

  // The events stored, by "n", with their row's attempts.
  std::map<int, int64_t> Stored() const {
    std::map<int, int64_t> stored;
    const auto path = RequestStorage::GetDbFilePath(db_.string(), "E2EAPPKEY0000001");
    if (!fs::exists(path)) return stored;
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    if (!db.tableExists("farsel_events")) return stored;  // a run is just making it
    SQLite::Statement query(db, "SELECT event_content, report_count FROM farsel_events");
    while (query.executeStep()) {
      const auto content = nlohmann::json::parse(query.getColumn(0).getString(), nullptr, false);
      if (!content.is_object()) {
        ADD_FAILURE() << "unreadable row: " << query.getColumn(0).getString();
        continue;
      }
      stored[std::stoi(content.value("n", "-1"))] = query.getColumn(1).getInt64();
    }
    return stored;
  }

  void ShowDuplicates() {
    const int duplicates = Duplicates();
    RecordProperty("duplicates", duplicates);
    std::cout << "events: " << Distinct() << " distinct, " << duplicates << " duplicates\n";
  }

  ScopedRoot root_;
  fs::path db_ = root_.path() / "db";
  fs::path key_file_ = root_.path() / "public.pem";
  std::shared_ptr<const fake_collector::KeyPair> keys_ = fake_collector::KeyPair::ForProcess();
  std::unique_ptr<FakeCollector> collector_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool gate_closed_ = false;
  size_t close_gate_at_ = 0;
  std::map<int, int> arrivals_;  // "n" -> how often it arrived
};

TEST_F(DeliveryTest, EveryEventArrivesThroughAnOutageOfTheCollector) {
  StartRestartableCollector();
  auto driver = StartDriver(kEvents, 20);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(WaitUntil([&] { return Distinct() >= static_cast<size_t>(kEvents / 10); }, 120s)) << Distinct();

  // The collector goes away: uploads fail, each event three times, then it
  // is parked in the store.
  collector_.reset();
  ASSERT_TRUE(WaitUntil(
      [&] {
        int parked = 0;
        for (const auto& [n, attempts] : Stored()) parked += attempts >= 3;
        return parked >= 50;
      },
      120s));

  // It comes back on the same port; parked events come back by reloads.
  StartCollector(port_);
  EXPECT_EQ(NextLine(*driver)["reported"], kEvents);
  ASSERT_TRUE(WaitUntil([&] { return Distinct() == static_cast<size_t>(kEvents); }, 300s))
      << Distinct() << " of " << kEvents;
  EXPECT_TRUE(StopDriver(*driver));
  EXPECT_TRUE(Stored().empty());
  ShowDuplicates();
}

TEST_F(DeliveryTest, AProcessKilledMidRunLeavesTheRestToTheNextRun) {
  // Once a fifth of the events has arrived the collector holds its answers,
  // so the kill comes mid-run however fast the uploads are.
  StartCollector(0);
  CloseGateAt(static_cast<size_t>(kEvents / 5));
  auto first = StartDriver(kEvents, 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(NextLine(*first)["reported"], kEvents);
  ASSERT_TRUE(WaitUntil([&] { return Distinct() >= static_cast<size_t>(kEvents / 5); }, 120s)) << Distinct();
  // Every event handed over has reached the store or the collector (the
  // hand-over itself is in memory until the transport's next pass).
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::set<int> known;
        for (const auto& [n, attempts] : Stored()) known.insert(n);
        std::lock_guard lock(mutex_);
        for (const auto& [n, count] : arrivals_) known.insert(n);
        return known.size() == static_cast<size_t>(kEvents);
      },
      120s));
  ASSERT_TRUE(first->process.Kill());
  first->process.Wait(60s);
  ASSERT_LT(Distinct(), static_cast<size_t>(kEvents)) << "the kill came too late to show anything";
  OpenGate();

  // The next run is the session's first process on the store: it releases
  // the rows the killed one held and delivers them.
  auto second = StartDriver(0, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(NextLine(*second)["reported"], 0);
  ASSERT_TRUE(WaitUntil([&] { return Distinct() == static_cast<size_t>(kEvents); }, 300s))
      << Distinct() << " of " << kEvents;
  EXPECT_TRUE(StopDriver(*second));
  EXPECT_TRUE(Stored().empty());
  ShowDuplicates();
}

TEST_F(DeliveryTest, ACollectorKilledAgainAndAgainLosesOnlyItsEmptyAnswers) {
  // A port below the ephemeral range, free for each collector started again.
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  std::unique_ptr<CollectorProgram> collector;
  for (int attempt = 0; attempt < 50 && !collector; ++attempt) {
    port_ = static_cast<uint16_t>(20000 + random() % 12000);
    collector = StartCollectorProgram(port_);
  }
  ASSERT_TRUE(collector);
  auto driver = StartDriver(kEvents, 20);
  ASSERT_TRUE(driver);

  constexpr int kKills = 12;
  for (int kill = 1; kill <= kKills; ++kill) {
    ASSERT_TRUE(WaitUntil([&] { return Distinct() >= static_cast<size_t>(kEvents * kill / (kKills + 2)); }, 120s))
        << Distinct();
    KillCollectorProgram(std::move(collector));
    // Back on the same port; a moment may pass before the port is free.
    ASSERT_TRUE(WaitUntil([&] { return (collector = StartCollectorProgram(port_)) != nullptr; }, 60s));
  }
  EXPECT_EQ(NextLine(*driver)["reported"], kEvents);

  // The only events that may be lost: a collector killed after it read a
  // request and before it printed it closes the connection without a byte,
  // which the SDK must count as delivered. At most one per upload worker
  // (4) and kill.
  constexpr size_t kMayLose = 4 * kKills;
  ASSERT_TRUE(
      WaitUntil([&] { return Distinct() + kMayLose >= static_cast<size_t>(kEvents) && Stored().empty(); }, 300s))
      << Distinct() << " of " << kEvents << ", " << Stored().size() << " stored";
  EXPECT_TRUE(StopDriver(*driver));
  EXPECT_TRUE(Stored().empty());
  KillCollectorProgram(std::move(collector));
  RecordProperty("lost", kEvents - static_cast<int>(Distinct()));
  std::cout << "lost: " << kEvents - static_cast<int>(Distinct()) << "\n";
  ShowDuplicates();
}

TEST_F(DeliveryTest, AShortRunDeliversWhatAnEarlierRunStored) {
  // The first run meets no collector: its 17 events are tried and parked.
  StartRestartableCollector();
  collector_.reset();
  auto first = StartDriver(17, 5000, 0, 1000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto stored = Stored();
        return stored.size() == 17 &&
               std::all_of(stored.begin(), stored.end(), [](const auto& row) { return row.second >= 3; });
      },
      60s));
  StopDriver(*first);

  // The next run reports nothing. Its reload interval is far longer than
  // the test, as an installer run is far shorter than the interval: only the
  // reloads that come at once (the first, and those after a full batch)
  // can bring the stored events back. The run is stopped once they arrived.
  StartCollector(port_);
  auto second = StartDriver(0, 3'600'000, 0, 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(NextLine(*second)["reported"], 0);
  EXPECT_TRUE(WaitUntil([&] { return Distinct() == 17; }, 120s)) << Distinct();
  EXPECT_TRUE(StopDriver(*second));
  EXPECT_EQ(Distinct(), 17u);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(DeliveryTest, AStoreDamagedAtRestIsSetAsideAndTheNextRunStoresAgain) {
  StartRestartableCollector();
  collector_.reset();
  auto first = StartDriver(20, 5000, 0, 1000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return Stored().size() == 20; }, 60s));
  StopDriver(*first);

  const auto path = RequestStorage::GetDbFilePath(db_.string(), "E2EAPPKEY0000001");
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(100, '\x5A').data(), 100);  // the header
  }
  // The next run, still without a collector, starts a fresh store and keeps
  // its own events there.
  auto second = StartDriver(30, 5000, 100, 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(NextLine(*second)["reported"], 30);
  ASSERT_TRUE(WaitUntil([&] { return Stored().size() == 30; }, 60s));
  StopDriver(*second);
  const auto stored = Stored();
  EXPECT_EQ(stored.begin()->first, 100);
  EXPECT_EQ(stored.rbegin()->first, 129);
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(db_)) {
    aside |= entry.path().filename().string().starts_with("fq_E2EAPPKEY0000001_0e.db.corrupt-");
  }
  EXPECT_TRUE(aside);
}

}  // namespace
