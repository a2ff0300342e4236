// The environment-check watcher against the fake client: the state query
// goes to a listening NuvarelStore.exe over IPC and its heartbeats come
// back as message 50005; the watcher's time is a virtual clock, moved by
// the test only while the watcher sleeps.
#include "src/tool/env_check_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ios>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "src/global_config.h"
#include "src/impl/install_ipc_messages.h"
#include "src/tool/report_info_flags.h"
#include "testing/fake_client.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"
#include "testing/virtual_clock.h"

namespace {

using testing_support::Occurrences;

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;

// A front end that records the notices posted to it, with the virtual time.
class WatcherNotify : public IInstallNotify {
 public:
  explicit WatcherNotify(testing_support::VirtualClock& clock) : clock_(clock) { InitIpc(); }
  void PostInstallCtrl(const InstallNotice& n) override {
    {
      std::lock_guard lock(mu_);
      notices.push_back(n);
      times.push_back(clock_.NowNs());
    }
    cv_.notify_all();
  }
  void PostAppInstallCtrl(const AppInstallNotice&) override {}
  void OnInstallCtrl(const InstallNotice&) override {}
  void OnAppInstallCtrl(const AppInstallNotice&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
  bool WaitNotice() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return !notices.empty(); });
  }
  std::vector<InstallNotice> Notices() {
    std::lock_guard lock(mu_);
    return notices;
  }
  std::vector<int64_t> times;

 private:
  testing_support::VirtualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InstallNotice> notices;
};

class EnvCheckWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this test's fake client counts as a running client; both sides
    // listen in the Global namespace, as an elevated client does.
    root_.WriteMachineJson({{"process_scope", "root"}, {"elevated", true}});
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("env_check_watcher_test", std::ios_base::trunc);
    SetEnvCheckClock(&clock_);
    LastEnvCheckHeartbeat.store(0);
    // The installer's handlers (the heartbeat's among them) before it listens.
    front_end_ = std::make_unique<WatcherNotify>(clock_);
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }
  void TearDown() override {
    ipc::IpcContext::Instance().Uninit();
    SetEnvCheckClock(nullptr);
  }

  // A listening client answering the state query with `answer`.
  void StartClient(const json& answer) { Client({"listen", "--answer", "1=" + answer.dump()}); }
  void Client(const std::vector<std::string>& args) {
    client_.reset();
    auto child = testing_support::StartFakeClient(args);
    ASSERT_TRUE(child);
    client_.emplace(std::move(*child));
  }
  // The client sends one heartbeat; returns once the installer has stamped
  // it (at the virtual time now). Called while the watcher sleeps (or before
  // it runs): the stamp is cleared first, so a late one cannot pass.
  void Heartbeat() {
    const int64_t now = clock_.NowNs();
    LastEnvCheckHeartbeat.store(0);
    auto order = ipc::MakeIpcPacket(
        ipc::AppStore, testing_support::kFakeClientControlMsg,
        json{{"send", {{"to", ipc::Installer}, {"msg_id", kMsgCheckEnvironmentResult}, {"data", {{"result", 1}}}}}},
        false);
    ASSERT_TRUE(ipc::SendPacket(order, true));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (LastEnvCheckHeartbeat.load() != now && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (LastEnvCheckHeartbeat.load() != now) {
      while (auto line = client_->ReadLine(100ms)) ADD_FAILURE() << *line;
    }
    ASSERT_EQ(LastEnvCheckHeartbeat.load(), now);
  }
  // How many state queries the client has answered so far (it prints one
  // line for each; the first `sleeps` have surely arrived once the watcher
  // sleeps after them).
  int QueriesSeen(int expected) {
    int n = 0;
    // The client's reports of the heartbeats it sent are skipped.
    auto next_query = [&](std::chrono::milliseconds timeout) {
      for (;;) {
        const auto line = client_->ReadLine(timeout);
        if (!line) return false;
        if (json::parse(*line) == json{{"sent", true}}) continue;
        EXPECT_EQ(json::parse(*line), (json{{"query", 1}, {"data", nullptr}}));
        return true;
      }
    };
    while (n < expected && next_query(5s)) ++n;
    // Nothing more is waiting.
    if (n == expected && next_query(50ms)) ++n;
    return n;
  }
  // Waits until the watcher is in its next sleep.
  void WaitAsleep() { ASSERT_TRUE(clock_.WaitForSleeps(passed_ + 1)); }
  // Lets the watcher through `count` more sleeps, each at its deadline.
  void Pass(int count) {
    for (int i = 0; i < count; ++i) {
      WaitAsleep();
      clock_.AdvanceToDeadline();
      ++passed_;
    }
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  testing_support::ScopedRoot root_;
  testing_support::VirtualClock clock_;
  std::optional<testing_support::TestChild> client_;
  int passed_ = 0;
  std::unique_ptr<WatcherNotify> front_end_;
};

const json kReady = {{"state", true}, {"webview_loaded", true}};

TEST_F(EnvCheckWatcherTest, ClientAlreadyRunningSkipsTheWebviewPhaseAndStopsAtOnce) {
  StartClient(kReady);
  Heartbeat();
  WatcherNotify& front_end = *front_end_;
  const int64_t start = clock_.NowNs();
  auto watcher = std::make_unique<EnvCheckWatcher>(true, &front_end);
  // The first heartbeat query comes at once, then the watcher sleeps 2 s.
  WaitAsleep();
  EXPECT_EQ(clock_.SleepingDeadline(), start + 2 * kSecond);
  EXPECT_EQ(QueriesSeen(1), 1);
  // The stop ends the sleep: no clock move is needed to join the thread.
  watcher.reset();
  EXPECT_EQ(clock_.NowNs(), start);
  EXPECT_TRUE(front_end.Notices().empty());
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working success"), 1u);
  EXPECT_EQ(Occurrences(log, "check webview"), 0u);
  EXPECT_EQ(Occurrences(log, "app store process exist"), 0u);
}

TEST_F(EnvCheckWatcherTest, AWebviewNeverReadyIsTriedFifteenTimesThenTheHeartbeatPhaseRuns) {
  StartClient({{"state", true}, {"webview_loaded", false}});
  WatcherNotify& front_end = *front_end_;
  const int64_t start = clock_.NowNs();
  EnvCheckWatcher watcher(false, &front_end);
  Pass(15);
  WaitAsleep();
  // Sixteen sleeps begun: fifteen after the web-view tries, one after the
  // first heartbeat query, 30 s after the start.
  EXPECT_EQ(clock_.NowNs(), start + 30 * kSecond);
  EXPECT_EQ(QueriesSeen(16), 16);
  watcher.Stop();
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check webview failed"), 15u);
  EXPECT_EQ(Occurrences(log, "[IsWebviewReady]: query store state failed. value invalid"), 15u);
  // The answer says alive, but no heartbeat ever came.
  EXPECT_EQ(Occurrences(log, "[IsEnvironmentCheckWorking]: query store state failed. timestamp not match"), 1u);
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working failed"), 1u);
  EXPECT_TRUE(front_end.Notices().empty());
}

TEST_F(EnvCheckWatcherTest, HeartbeatsStoppingPostOneTimeoutNotice) {
  StartClient(kReady);
  Heartbeat();
  WatcherNotify& front_end = *front_end_;
  EnvCheckWatcher watcher(false, &front_end);
  // The web view is ready at once; the heartbeat phase asks without a pause.
  WaitAsleep();
  EXPECT_EQ(QueriesSeen(2), 2);
  // Heartbeats every 2 s for a while, the last one 1 s into a sleep.
  for (int i = 0; i < 3; ++i) {
    WaitAsleep();
    Heartbeat();
    Pass(1);
  }
  WaitAsleep();
  clock_.Advance(kSecond);
  Heartbeat();
  const int64_t last_heartbeat = clock_.NowNs();
  // Alive at 1 s and at exactly 3 s; dead from 5 s on, and the sixteenth
  // failure in a row, 35 s after the last heartbeat, posts the notice and
  // ends the watch.
  Pass(18);
  ASSERT_TRUE(front_end.WaitNotice());
  EXPECT_FALSE(clock_.WaitForSleeps(passed_ + 1, 200ms));
  watcher.Stop();
  ASSERT_EQ(front_end.Notices().size(), 1u);
  EXPECT_EQ(front_end.Notices()[0], InstallNotice(InstallStage::EnvironmentCheckTimeout));
  EXPECT_EQ(front_end.times[0] - last_heartbeat, 35 * kSecond);
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: app store process exist"), 1u);
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working success"), 6u);
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working failed\n"), 16u);
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working failed to many times. notify time out"), 1u);
}

TEST_F(EnvCheckWatcherTest, OneSuccessBetweenFailuresStartsTheCountAgain) {
  StartClient(kReady);
  WatcherNotify& front_end = *front_end_;
  EnvCheckWatcher watcher(true, &front_end);
  // Fifteen failures (no heartbeat yet); a heartbeat right after the
  // fifteenth makes the sixteenth query alive (2 s old) and the
  // seventeenth dead again (4 s old); fifteen more failures post nothing.
  Pass(14);
  WaitAsleep();
  Heartbeat();
  Pass(16);
  WaitAsleep();
  EXPECT_EQ(QueriesSeen(31), 31);
  watcher.Stop();
  EXPECT_TRUE(front_end.Notices().empty());
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working success"), 1u);
  EXPECT_EQ(Occurrences(log, "[RunEnvCheckWatcher]: check env working failed\n"), 30u);
  EXPECT_EQ(Occurrences(log, "to many times"), 0u);
}

TEST_F(EnvCheckWatcherTest, AnswersThatAreNotAliveOrNotReady) {
  struct Case {
    json answer;
    bool ready;
    bool working;  // with a fresh heartbeat
    const char* ready_line;
  };
  const std::vector<Case> cases = {
      {kReady, true, true, nullptr},
      {{{"state", true}}, false, true, "query store state failed. value invalid"},
      {{{"state", false}, {"webview_loaded", true}}, false, false, "query store state failed. value invalid"},
      {{{"state", "true"}, {"webview_loaded", true}}, false, false, "query store json failed"},
      {{{"state", true}, {"webview_loaded", 1}}, false, true, "query store json failed"},
      {{{"webview_loaded", true}}, false, false, "query store json failed"},
      {json::array({true}), false, false, "query store json failed"},
      {nullptr, false, false, "query store json failed"},
  };
  EXPECT_FALSE(IsWebviewReady());  // no client
  EXPECT_FALSE(IsEnvironmentCheckWorking());
  for (const Case& c : cases) {
    StartClient(c.answer);
    Heartbeat();
    EXPECT_EQ(IsWebviewReady(), c.ready) << c.answer;
    EXPECT_EQ(IsEnvironmentCheckWorking(), c.working) << c.answer;
    client_.reset();
  }
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[IsWebviewReady]: process not exist"), 1u);
  EXPECT_EQ(Occurrences(log, "[IsEnvironmentCheckWorking]: process not exist"), 1u);
  EXPECT_EQ(Occurrences(log, "[IsWebviewReady]: query store json failed"), 5u);
  EXPECT_EQ(Occurrences(log, "[IsWebviewReady]: query store state failed. value invalid"), 2u);
  EXPECT_EQ(Occurrences(log, "[IsEnvironmentCheckWorking]: query store state failed. value invalid"), 5u);
}

TEST_F(EnvCheckWatcherTest, AClientThatDoesNotAnswerIsAFailedAttempt) {
  Client({"listen"});
  Heartbeat();
  EXPECT_FALSE(IsEnvironmentCheckWorking());
  EXPECT_EQ(Occurrences(Log(), "[IsEnvironmentCheckWorking]: query store state failed. not get value"), 1u);
}

TEST(ReportInfoFlagsTest, TakenOnceFromTheControlFlags) {
  GlobalConfig::GetInstance().control_flags.bits = 0b101;
  const ReportInfoFlags flags = GetReportInfoFlags();
  EXPECT_TRUE(flags.is_show_progress);
  EXPECT_FALSE(flags.is_relate_engine);
  EXPECT_TRUE(flags.is_request_envtest);
  GlobalConfig::GetInstance().control_flags.bits = 0b010;
  EXPECT_EQ(json(GetReportInfoFlags()),
            (json{{"is_show_progress", true}, {"is_relate_engine", false}, {"is_request_envtest", true}}));
}

}  // namespace
