// One upload attempt of a request against the test collector in each of its
// modes, and the failures that happen before anything reaches it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/pack/pack_test_util.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/request/uploader.h"
#include "farsel_sdk/src/report/storage/storage.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/own_hosts.h"
#include "testing/own_process.h"
#include "testing/silent_resolver.h"
#include "testing/wait_until.h"

namespace {

using testing_support::ThreadCount;

using fake_collector::FakeCollector;
using fake_collector::Mode;
using fake_collector::Pairs;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = pack_testing::LogInRoot(root_);
    pack_testing::UseTestKeys();
    collector_ = FakeCollector::Start();
    ASSERT_TRUE(collector_);
    FarselConfig& config = Farsel::MutableActiveConfig();
    config.app_key = "TESTAPPKEY000001";
    config.transport_type = 1;
    config.report_host = "127.0.0.1";
    config.report_port = collector_->port();
    TransportMgr::GetInstance().TakeTasks();
    TransportMgr::GetInstance().running = true;
  }

  // Runs one attempt; the one outcome it posted.
  TransportMgr::Task RunOnce(const std::shared_ptr<FarselRequest>& request) {
    request->Run();
    std::vector<TransportMgr::Task> tasks = TransportMgr::GetInstance().TakeTasks();
    EXPECT_EQ(tasks.size(), 1u) << request->params["log_id"];
    if (tasks.empty()) return {};
    EXPECT_EQ(tasks[0].request, request);
    return tasks[0];
  }

  testing_support::ScopedRoot root_;
  std::filesystem::path log_;
  std::unique_ptr<FakeCollector> collector_;
};

TEST_F(UploadTest, RoundTripThroughTheCollector) {
  const Farsel::ParamMap params{{"event_time", "1700000000000"},
                                {"log_id", "12"},
                                {"report_count", "0"},
                                {"text", "caf\xC3\xA9 \xE6\xB5\x8B\xE8\xAF\x95 100%"}};
  const auto request = FarselRequest::Build("dt_install_start", params);
  ASSERT_FALSE(request->frame.empty());
  const TransportMgr::Task task = RunOnce(request);
  EXPECT_TRUE(task.succeeded);
  EXPECT_EQ(request->report_count, 1u);

  const std::vector<fake_collector::ReceivedEvent> events = collector_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_code, "dt_install_start");
  EXPECT_EQ(events[0].event_time, 1700000000000);
  EXPECT_EQ(events[0].app_key, "TESTAPPKEY000001");
  EXPECT_EQ(events[0].params, Pairs(params.begin(), params.end()));
  EXPECT_EQ(collector_->counts().verdicts, 1);
}

TEST_F(UploadTest, OutcomeOfEachAnswer) {
  const struct {
    const char* name;
    Mode mode;
    bool running;  // false: the SDK is stopping (1 s waits instead of 3 s)
    bool delivered;
    const char* trace;  // after "Run_Request"; null for none
  } cases[] = {
      {"ok", Mode::kOk, true, true, nullptr},
      {"fail", Mode::kFail, true, false, nullptr},
      {"close", Mode::kClose, true, true, "Reponse_Empty_As_Success"},
      {"garbage", Mode::kGarbage, true, true, "Reponse_Parse_Failed_As_Success"},
      {"silent", Mode::kSilent, false, false, "DoRequest_Failed"},
      // The collector answers after 2 s: within the receive wait while
      // running, beyond it while stopping.
      {"slow", Mode::kSlow, true, true, nullptr},
      {"slow-stopping", Mode::kSlow, false, false, "DoRequest_Failed"},
  };
  int expected_events = 0;
  for (const auto& c : cases) {
    collector_->SetMode(c.mode, 2000);
    TransportMgr::GetInstance().running = c.running;
    const auto request = FarselRequest::Build("dt_upload", {{"log_id", c.name}});
    ::testing::internal::CaptureStdout();
    const TransportMgr::Task task = RunOnce(request);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(task.succeeded, c.delivered) << c.name;
    EXPECT_EQ(request->report_count, 1u) << c.name;
    // A failed receive goes to the SDK log, never to the program's standard
    // output (EAGAIN: the wait ran out).
    EXPECT_EQ(out, "") << c.name;
    // Every mode received the event before answering.
    EXPECT_TRUE(collector_->WaitForEvents(++expected_events, std::chrono::seconds(10))) << c.name;
  }

  const std::string log = pack_testing::LogText(log_);
  // Each failed receive is in the SDK log.
  size_t receive_failures = 0;
  for (size_t at = log.find("] recv failed with error: " + std::to_string(EAGAIN) + "\n"); at != std::string::npos;
       at = log.find("] recv failed with error: ", at + 1)) {
    ++receive_failures;
  }
  EXPECT_EQ(receive_failures, 2u);  // silent and slow-stopping
  for (const auto& c : cases) {
    const std::string tail =
        std::string(", event_code=dt_upload, log_id=") + c.name + ", event_time=, report_count=1\n";
    EXPECT_NE(log.find("] Run_Request" + tail), std::string::npos) << c.name;
    for (const char* tag : {"DoRequest_Failed", "Reponse_Empty_As_Success", "Reponse_Parse_Failed_As_Success"}) {
      const bool expected = c.trace != nullptr && std::string(c.trace) == tag;
      EXPECT_EQ(log.find(std::string("] ") + tag + tail) != std::string::npos, expected) << c.name << " " << tag;
    }
  }
}

// A port on which nothing listens.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A listener whose accept queue is full: the next connect is never answered.
struct FullListener {
  FullListener() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    filler = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullListener() {
    close(filler);
    close(listener);
  }
  int listener = -1;
  int filler = -1;
  uint16_t port = 0;
};

// Makes the request's packing fail the first `failures` times.
std::atomic<int> random_calls{0};
std::atomic<int> random_failures{0};
bool FlakyRandom(uint8_t* bytes, size_t size) {
  if (random_calls++ < random_failures) return false;
  return Farsel::KernelRandom(bytes, size);
}

TEST_F(UploadTest, FailuresBeforeTheCollectorHearsAnything) {
  FullListener full;
  const std::string unresolvable = std::string(64, 'a') + ".invalid";  // no DNS query: a label is at most 63
  const struct {
    const char* name;
    std::string host;
    uint16_t port;
    int32_t transport_type;
    bool pack_fails;
    const char* trace;
  } cases[] = {
      {"unresolvable host", unresolvable, 0, 1, false, "DoRequest_Failed"},
      {"empty host", "", 0, 1, false, "DoRequest_Failed"},
      {"connection refused", "127.0.0.1", ClosedPort(), 1, false, "DoRequest_Failed"},
      {"accept queue full", "127.0.0.1", full.port, 1, false, "DoRequest_Failed"},
      {"transport type 2", "127.0.0.1", 0, 2, false, "DoRequest_Failed"},
      {"not packed", "127.0.0.1", 0, 1, true, "Run_Request: [valid]"},
  };
  TransportMgr::GetInstance().running = false;  // the shorter connect wait for the full queue
  for (const auto& c : cases) {
    FarselConfig& config = Farsel::MutableActiveConfig();
    config.report_host = c.host;
    config.report_port = c.port != 0 ? c.port : collector_->port();
    config.transport_type = c.transport_type;
    random_calls = 0;
    random_failures = c.pack_fails ? 3 : 0;
    pack_testing::UseTestKeys(&FlakyRandom);
    const auto request = FarselRequest::Build("dt_fail", {{"log_id", c.name}});
    EXPECT_EQ(request->frame.empty(), c.pack_fails) << c.name;
    const TransportMgr::Task task = RunOnce(request);
    EXPECT_FALSE(task.succeeded) << c.name;
    EXPECT_EQ(request->report_count, 1u) << c.name;
  }
  EXPECT_EQ(collector_->counts().connections, 0);

  const std::string log = pack_testing::LogText(log_);
  for (const auto& c : cases) {
    const std::string line =
        std::string("] ") + c.trace + ", event_code=dt_fail, log_id=" + c.name + ", event_time=, report_count=1\n";
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(UploadTest, PackingSucceedsOnTheThirdTry) {
  random_calls = 0;
  random_failures = 2;
  pack_testing::UseTestKeys(&FlakyRandom);
  const auto request = FarselRequest::Build("dt_third", {{"log_id", "3"}});
  EXPECT_EQ(random_calls, 3);
  ASSERT_FALSE(request->frame.empty());
  EXPECT_TRUE(RunOnce(request).succeeded);
  ASSERT_TRUE(collector_->WaitForEvents(1, std::chrono::seconds(10)));
  EXPECT_EQ(collector_->events()[0].event_code, "dt_third");

  // Three failures leave no frame; a later packing (the next failed
  // attempt's) makes the key and the frame after all.
  random_calls = 0;
  random_failures = 3;
  pack_testing::UseTestKeys(&FlakyRandom);
  const auto later = FarselRequest::Build("dt_later", {});
  EXPECT_EQ(random_calls, 3);
  EXPECT_TRUE(later->frame.empty());
  later->Pack();
  EXPECT_FALSE(later->frame.empty());
}

TEST_F(UploadTest, ReloadMarksReachTheWireWithTheNextPacking) {
  const auto request = FarselRequest::Build("dt_reload", {{"load_from_db_time", "old"}, {"log_id", "9"}});
  const std::string frame = request->frame;
  request->load_time = 1700000000123;
  request->AddReloadParams();
  EXPECT_EQ(request->params, (Farsel::ParamMap{{"load_from_db_session_id", FarselClient::FarselSessionId()},
                                               {"load_from_db_time", "1700000000123"},
                                               {"load_from_db_uploader", FarselClient::GetProcessName()},
                                               {"log_id", "9"}}));
  EXPECT_EQ(request->frame, frame);
  EXPECT_EQ(FarselClient::GetProcessName(), "farsel_sdk_tests");

  request->Pack();
  EXPECT_TRUE(RunOnce(request).succeeded);
  ASSERT_EQ(collector_->events().size(), 1u);
  EXPECT_EQ(collector_->events()[0].params, Pairs(request->params.begin(), request->params.end()));
}

TEST_F(UploadTest, SeveralUploadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        FarselRequest::Build("dt_many", {{"log_id", std::to_string(t * kEach + i)}})->Run();
      }
    });
  }
  for (auto& w : workers) w.join();
  const std::vector<TransportMgr::Task> tasks = TransportMgr::GetInstance().TakeTasks();
  ASSERT_EQ(tasks.size(), size_t{kThreads * kEach});
  for (const auto& task : tasks) EXPECT_TRUE(task.succeeded) << task.request->params["log_id"];
  std::set<std::string> ids;
  for (const auto& event : collector_->events()) ids.insert(event.params.at(0).second);
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
}

TEST_F(UploadTest, StopCutsTheUploadsWaitingForASilentServerAndKeepsEveryEvent) {
  // The collector takes each request and never answers. At the end of the
  // stop wait the uploads in hand are cut, instead of running out their
  // receive time-outs past the stop, and no queued upload starts after them:
  // every event not delivered is stored for the next run.
  collector_->SetMode(Mode::kSilent);
  FarselConfig& config = Farsel::MutableActiveConfig();
  config.storage_enabled = 1;
  config.db_path = (root_.path() / "store").string();
  std::filesystem::create_directories(config.db_path);
  config.stop_wait_ms = 100;
  const int workers = UploadWorkerPool::WorkerCountFor(std::thread::hardware_concurrency());
  constexpr int kEvents = 40;
  TransportMgr& manager = TransportMgr::GetInstance();
  manager.Start();
  for (int i = 0; i < kEvents; ++i) {
    manager.AddRequest(FarselRequest::Build("dt_cut", {{"log_id", std::to_string(i)}}));
  }
  // Every worker waits for an answer; the other events are queued.
  ASSERT_TRUE(collector_->WaitForEvents(workers, std::chrono::seconds(20)));
  ::testing::internal::CaptureStdout();
  auto stopped = std::async(std::launch::async, [&manager] { manager.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not return";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(manager.drained());
  const std::string log = pack_testing::LogText(log_);
  EXPECT_NE(log.find("] stop: uploads in hand cut"), std::string::npos);
  // The uploads ended by the cut, as failures; none ran out its receive
  // time-out, as an upload started after the cut would have.
  EXPECT_EQ(log.find("recv failed with error"), std::string::npos);
  EXPECT_NE(log.find("] DoRequest_Failed, event_code=dt_cut"), std::string::npos);

  // Every event is stored, parked for the next run, with the attempts made:
  // only those the cut ended.
  SQLite::Database db(RequestStorage::GetDbFilePath(config.db_path, config.app_key), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT COUNT(*), SUM(report_count), SUM(running <> 0) FROM farsel_events");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt(), kEvents);
  EXPECT_LE(rows.getColumn(1).getInt(), workers);
  EXPECT_EQ(rows.getColumn(2).getInt(), 0);
  EXPECT_EQ(collector_->counts().connections, workers);
}

// A finished lookup of the report server's name is not kept: the next
// upload looks the host up again and takes what the system answers now, an
// address as much as a failure (a name that was missing, then added, is
// found).
TEST_F(UploadTest, AFinishedLookupOfTheHostIsNotKept) {
  std::string why;
  const auto hosts = testing_support::OwnHosts::Start(root_.path() / "hosts", &why);
  if (!hosts) GTEST_SKIP() << "needs a hosts file of its own (root): " << why;
  const struct {
    const char* hosts;
    const char* address;  // null: no address
  } steps[] = {
      {"10.20.30.40 report.example\n", "10.20.30.40"},
      {"10.20.30.41 report.example\n", "10.20.30.41"},
      {"", nullptr},
      {"10.20.30.42 report.example\n", "10.20.30.42"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.hosts);
    ASSERT_TRUE(hosts->Write(step.hosts));
    TcpConnection connection(60'000'000, 1000);
    sockaddr_in address{};
    ASSERT_EQ(connection.Resolve("report.example", 8080, address), step.address != nullptr);
    if (!step.address) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, step.address);
    EXPECT_EQ(ntohs(address.sin_port), 8080);
  }
}

TEST_F(UploadTest, StopEndsAnUploadWaitingForItsHostsAddressAndKeepsTheEvent) {
  // The report server is named, and the name server never answers: the
  // upload waits for an address that the system's lookup would give only
  // after its own time-outs. The stop ends that wait as it cuts a
  // connection, and the event is stored for the next run.
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  FarselConfig& config = Farsel::MutableActiveConfig();
  config.report_host = "report.nuvarel.corvane.com";
  config.storage_enabled = 1;
  config.db_path = (root_.path() / "store").string();
  std::filesystem::create_directories(config.db_path);
  config.stop_wait_ms = 100;
  TransportMgr& manager = TransportMgr::GetInstance();
  manager.Start();
  manager.AddRequest(FarselRequest::Build("dt_named", {{"log_id", "1"}}));
  ASSERT_TRUE(resolver->WaitForQuery(std::chrono::seconds(60))) << "the upload did not look the host up";
  auto stopped = std::async(std::launch::async, [&manager] { manager.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop waited for the host-name lookup";

  SQLite::Database db(RequestStorage::GetDbFilePath(config.db_path, config.app_key), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT COUNT(*), SUM(running <> 0) FROM farsel_events WHERE event_code = 'dt_named'");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt(), 1);
  EXPECT_EQ(rows.getColumn(1).getInt(), 0);
  EXPECT_EQ(collector_->counts().connections, 0);
}

// Many stored events and a report server whose name never resolves: every
// upload waits for the host's address and fails at the end of its connect
// wait, and the next ones take over. They share the one lookup under way
// rather than each leaving a lookup thread behind, and the stop still ends
// them at once.
TEST_F(UploadTest, UploadsOfManyEventsShareTheLookupOfAHostThatNeverResolves) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  FarselConfig& config = Farsel::MutableActiveConfig();
  config.report_host = "report.nuvarel.corvane.com";
  config.storage_enabled = 1;
  config.db_path = (root_.path() / "store").string();
  std::filesystem::create_directories(config.db_path);
  config.stop_wait_ms = 100;
  const int workers = UploadWorkerPool::WorkerCountFor(std::thread::hardware_concurrency());
  constexpr int kEvents = 40;
  TransportMgr& manager = TransportMgr::GetInstance();
  manager.Start();
  for (int i = 0; i < kEvents; ++i) {
    manager.AddRequest(FarselRequest::Build("dt_lookup", {{"log_id", std::to_string(i)}}));
  }
  // The failed attempts so far, as the store counts them.
  const auto failures = [&config] {
    try {
      SQLite::Database db(RequestStorage::GetDbFilePath(config.db_path, config.app_key), SQLite::OPEN_READONLY);
      db.setBusyTimeout(10000);
      SQLite::Statement rows(db, "SELECT COALESCE(SUM(report_count), 0) FROM farsel_events");
      return rows.executeStep() ? static_cast<size_t>(rows.getColumn(0).getInt64()) : size_t{0};
    } catch (const SQLite::Exception&) {
      return size_t{0};  // not made yet, or busy
    }
  };
  // The first uploads gave up: every worker is under way, and so is the
  // lookup.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return failures() >= 1; }, std::chrono::seconds(120),
                                         std::chrono::milliseconds(100)));
  const int threads = ThreadCount();
  ASSERT_GT(threads, 0);
  // Two more rounds of uploads, each of which would have started a lookup
  // of its own.
  const size_t later = failures() + 2 * static_cast<size_t>(workers) + 1;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return failures() >= later; }, std::chrono::seconds(120),
                                         std::chrono::milliseconds(100)))
      << failures() << " uploads failed";
  EXPECT_LE(ThreadCount(), threads) << "lookups pile up";

  auto stopped = std::async(std::launch::async, [&manager] { manager.Stop(); });
  // The resolver's time-outs are 150 s: a stop within 20 s was not held.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop waited for a lookup";
  EXPECT_EQ(collector_->counts().connections, 0);
}

}  // namespace
