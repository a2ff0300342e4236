// The front ends' share of a run: the SDK's control requests (directly and
// from a second process over IPC), the once-only stop sequence for a job
// that finishes, returns or hangs, the silent front end's run from start to
// end, and a front end released with its job still running.
//
// The stop sequence runs once per process, so each test stops at most one
// front end.
#include "src/wrapper/install_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ios>
#include <nlohmann/json.hpp>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_env.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "src/global_config.h"
#include "src/impl/install_ipc_messages.h"
#include "src/impl/test_job.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace {

using install_test::ScriptJob;
using nlohmann::json;
using namespace std::chrono_literals;

// The silent front end with its thread start open to the test.
class SilentProbe : public InstallSilent {
 public:
  using InstallWrapper::StartInstallThread;
};

// A scripted job that counts its stop requests and can post any notice.
class CountingJob : public ScriptJob {
 public:
  using ScriptJob::ScriptJob;
  void Stop() override {
    ++stops;
    ScriptJob::Stop();
  }
  using InstallImpl::PostNotice;
  std::atomic<int> stops{0};
};

// Main until the job is stopped, then Cancelled. The job is paused before
// it starts, so that WaitWhilePaused blocks until the stop.
InstErrorCode UntilStopped(ScriptJob& j) {
  j.NotifyStart();
  while (j.control_state() != ControlState::kStopped) j.WaitWhilePaused();
  j.NotifyCancel();
  return kInstCancelled;
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteMachineJson({{"process_scope", "root"}});
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("front_end_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_config.app_id = "com.example.game";
    config.sdk_product = "abc";
    config.install_config.pullup_type = 0;  // no client launch in these runs
  }
  void TearDown() override {
    ipc::IpcContext::Instance().Uninit();
    install_thread::JoinAll();
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  static std::vector<nuvarel_report::RecordedEvent> Errors() {
    return nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error");
  }
  // An install-control message from a second process, as the SDK sends it;
  // true when it was taken.
  static bool SendCtrl(const json& data, int times = 1) {
    const std::string global = ipc::internal::ProcessElevated() ? "true" : "false";
    auto peer = testing_support::StartTestChild(
        {"send", "20001", std::to_string(ipc::Installer), std::to_string(kMsgInstallCtrl), data.dump(), "--global",
         global, "--times", std::to_string(times)},
        std::filesystem::path(NUVAREL_BIN_DIR) / "ipc_peer");
    if (!peer) return false;
    for (int i = 0; i < times; ++i) {
      const auto line = peer->ReadLine();
      if (!line || *line != "1") return false;
    }
    return true;
  }
  // Runs Exec on a thread of its own, as the main thread would.
  static std::future<void> ExecAsync(std::shared_ptr<InstallWrapper> front_end) {
    return std::async(std::launch::async, [front_end]() mutable {
      front_end->Exec();
      front_end.reset();  // the test's reference is the only one left
    });
  }
  testing_support::ScopedRoot root_;
};

TEST_F(FrontEndTest, ControlsActOnlyForTheRunsAppAndProduct) {
  const struct {
    const char* name;
    InstallCtrl ctrl;
    const char* sdk_product;
    bool paused_before;
    ControlState after;
    const char* run_app_id = "com.example.game";  // null: an engine-only run
  } cases[] = {
      {"pause", {kInstallCtrlPause, "com.example.game", "abc"}, "abc", false, ControlState::kPaused},
      {"resume", {kInstallCtrlResume, "com.example.game", "abc"}, "abc", true, ControlState::kRunning},
      {"other app", {kInstallCtrlPause, "com.other", "abc"}, "abc", false, ControlState::kRunning},
      {"no app", {kInstallCtrlStop, std::nullopt, "abc"}, "abc", false, ControlState::kRunning},
      {"other product", {kInstallCtrlPause, "com.example.game", "xyz"}, "abc", false, ControlState::kRunning},
      // Before the one stop that acts: once spent, a stop would not show.
      {"stop from another source", {kInstallCtrlStop, "com.example.game", "xyz"}, "abc", false, ControlState::kRunning},
      {"no source, product set",
       {kInstallCtrlPause, "com.example.game", std::nullopt},
       "abc",
       false,
       ControlState::kRunning},
      {"no source, no product",
       {kInstallCtrlPause, "com.example.game", std::nullopt},
       "",
       false,
       ControlState::kPaused},
      {"unknown code", {9, "com.example.game", "abc"}, "abc", true, ControlState::kPaused},
      // An engine-only run has no app: a message without one is for it.
      {"no app, engine-only run",
       {kInstallCtrlPause, std::nullopt, "abc"},
       "abc",
       false,
       ControlState::kPaused,
       nullptr},
      {"empty app, engine-only run", {kInstallCtrlPause, "", "abc"}, "abc", false, ControlState::kPaused, nullptr},
      {"an app, engine-only run",
       {kInstallCtrlPause, "com.example.game", "abc"},
       "abc",
       false,
       ControlState::kRunning,
       nullptr},
      {"stop", {kInstallCtrlStop, "com.example.game", "abc"}, "abc", false, ControlState::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig::GetInstance().sdk_product = c.sdk_product;
    GlobalConfig::GetInstance().install_config.app_id =
        c.run_app_id ? std::optional<std::string>(c.run_app_id) : std::nullopt;
    auto front_end = std::make_shared<SilentProbe>();
    auto job = std::make_shared<ScriptJob>(front_end, [](ScriptJob&) { return kInstSuccess; });
    if (c.paused_before) job->Pause();
    front_end->SetJob(job);
    front_end->OnUserInstallCtrl(c.ctrl);
    EXPECT_EQ(job->control_state(), c.after);
    EXPECT_EQ(front_end->exiting(), c.after == ControlState::kStopped);
  }
  // Without a job nothing happens.
  SilentProbe alone;
  alone.OnUserInstallCtrl({kInstallCtrlStop, "com.example.game", ""});
  EXPECT_FALSE(alone.exiting());
  const std::string log = Log();
  for (const char* line : {"[user-ctrl] pause\n", "[user-ctrl] resume\n", "[user-ctrl] stop\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Silent mode with the engine installed: no thread, the completion handled
// inside Exec, and no stop sequence (the job given is neither run nor
// stopped).
TEST_F(FrontEndTest, SilentRunWithTheEngineInstalled) {
  const std::u16string product = MultiInst::GetInstance().GetComponentKey(kComponentOther);
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, product, u"Version", u"3.0.86.9"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(kComponentClient),
                                   u"Version", u"5.1.0.0"));
  const std::u16string bin = MultiInst::GetInstance().GetComponentBinPath(kComponentClient, true);
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
  ASSERT_TRUE(GlobalConfig::IsEngineInstalled());

  // Start-up gives a silent run on a complete engine no job: it completes
  // at once. A job there is a repair that start-up let go on without a
  // window (no display): it runs.
  for (const bool with_job : {false, true}) {
    SCOPED_TRACE(with_job ? "repair" : "no job");
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto front_end = std::make_shared<InstallSilent>();
    std::atomic<bool> ran{false};
    auto job = std::make_shared<CountingJob>(front_end, [&ran](ScriptJob&) {
      ran = true;
      return kInstSuccess;
    });
    if (with_job) front_end->SetJob(job);
    front_end->Exec();
    install_thread::JoinAll();
    EXPECT_TRUE(front_end->exiting());
    EXPECT_EQ(ran.load(), with_job);
    EXPECT_EQ(job->stops.load(), with_job ? 1 : 0);  // the end of the run stops a job it ran
    std::vector<std::string> actions;
    for (const auto& e : nuvarel_report::Reporter::GetInstance()->EventsNamed("common_action")) {
      actions.push_back(e.params.at("state"));
    }
    const std::vector<std::string> expected =
        with_job ? std::vector<std::string>{"start"} : std::vector<std::string>{"start", "complete"};
    EXPECT_EQ(actions, expected);
    if (!with_job) {
      EXPECT_EQ(Log().find("install_task exit"), std::string::npos);
    }
  }
}

// Which notices end a silent run; the others are ignored.
TEST_F(FrontEndTest, EndStagesEndTheSilentRun) {
  for (int32_t stage : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 100, 101}) {
    SCOPED_TRACE(stage);
    auto front_end = std::make_shared<InstallSilent>();
    GlobalConfig::GetInstance().install_config.create_desktop_link = 0;
    GlobalConfig::GetInstance().install_config.create_start_menu_link = 0;
    front_end->PostInstallCtrl(InstallNotice(static_cast<InstallStage>(stage)));
    const bool ends = stage == 8 || stage == 13 || stage == 14 || stage == 100 || stage == 101;
    EXPECT_EQ(front_end->exiting(), ends);
  }
}

// A job that hands over to a newer installer returns without a finishing
// stage: the run ends at once, the thread is joined, nothing is "stuck".
TEST_F(FrontEndTest, HandOverEndsTheSilentRunWithoutError) {
  auto front_end = std::make_shared<InstallSilent>();
  auto job = std::make_shared<CountingJob>(front_end, [](ScriptJob& j) {
    j.NotifyStart();
    static_cast<CountingJob&>(j).PostNotice(InstallNotice(InstallStage::HandedOverToUpdater));
    return kInstHandedOver;
  });
  const auto destroyed = job->destroyed;
  front_end->SetJob(job);
  front_end->Exec();
  EXPECT_EQ(job->stage(), InstallStage::Start);  // never finished
  EXPECT_TRUE(job->HasReturned());
  job.reset();
  front_end.reset();
  EXPECT_TRUE(destroyed->load());  // joined: the thread let it go
  EXPECT_TRUE(Errors().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("[StopInstallTask]: install_task exit, success\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("stuck"), std::string::npos) << log;
}

// A job that returns from Main without any end notice still ends the silent
// run, and is joined; a silent run whose job cannot start ends at once.
TEST_F(FrontEndTest, SilentRunEndsWhenItsJobReturns) {
  auto front_end = std::make_shared<InstallSilent>();
  auto job = std::make_shared<CountingJob>(front_end, [](ScriptJob& j) {
    j.NotifyStart();
    return kInstSuccess;
  });
  const auto destroyed = job->destroyed;
  front_end->SetJob(job);
  front_end->Exec();
  EXPECT_TRUE(front_end->exiting());
  job.reset();
  front_end.reset();
  EXPECT_TRUE(destroyed->load());

  auto no_job = std::make_shared<InstallSilent>();
  no_job->Exec();
  EXPECT_TRUE(no_job->exiting());
  EXPECT_TRUE(Errors().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("[StopInstallTask]: install_task exit, success\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Exec]: the install job could not be started\n"), std::string::npos) << log;
}

// Two stops from the SDK while the silent run waits for its job: the job is
// stopped once, the run ends and the thread is joined.
TEST_F(FrontEndTest, TwoStopsOverIpcStopTheRunOnce) {
  ipc::IpcContext::Instance().Init(ipc::Installer);
  auto front_end = std::make_shared<InstallSilent>();
  auto job = std::make_shared<CountingJob>(front_end, UntilStopped);
  job->Pause();
  front_end->SetJob(job);
  auto exec = ExecAsync(front_end);
  ASSERT_TRUE(SendCtrl({{"code", 2}, {"app_id", "com.example.game"}, {"source", "abc"}}, 2));
  ASSERT_EQ(exec.wait_for(30s), std::future_status::ready);
  ipc::IpcContext::Instance().Uninit();  // both handlers have returned
  EXPECT_EQ(job->stops.load(), 1);
  EXPECT_EQ(job->stage(), InstallStage::Cancelled);
  EXPECT_TRUE(Errors().empty());
  const std::string log = Log();
  size_t stops = 0;
  for (size_t at = log.find("[user-ctrl] stop\n"); at != std::string::npos;
       at = log.find("[user-ctrl] stop\n", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 2u);
  const size_t success = log.find("install_task exit, success\n");
  ASSERT_NE(success, std::string::npos) << log;
  EXPECT_EQ(log.find("install_task exit", success + 1), std::string::npos) << log;
}

// The SDK stops a silent run whose job ignores Stop: after the 3 s wait the
// job is "stuck" (dt_error 103), the run ends all the same, and the thread
// is left to shutdown, which joins it once the job returns.
TEST_F(FrontEndTest, StopOfAHangingJobEndsTheSilentRun) {
  ipc::IpcContext::Instance().Init(ipc::Installer);
  auto front_end = std::make_shared<InstallSilent>();
  auto release = std::make_shared<std::promise<void>>();
  auto job = std::make_shared<CountingJob>(front_end, [gate = release->get_future().share()](ScriptJob& j) {
    j.NotifyStart();
    gate.wait();  // deaf to Stop
    j.NotifyCancel();
    return kInstCancelled;
  });
  const auto destroyed = job->destroyed;
  front_end->SetJob(job);
  auto exec = ExecAsync(front_end);
  ASSERT_TRUE(SendCtrl({{"code", 2}, {"app_id", "com.example.game"}, {"source", "abc"}}));
  ASSERT_EQ(exec.wait_for(30s), std::future_status::ready);
  ipc::IpcContext::Instance().Uninit();
  EXPECT_EQ(job->stops.load(), 1);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_code"), "103");

  job.reset();
  front_end.reset();
  EXPECT_FALSE(destroyed->load());  // the running thread holds it
  release->set_value();
  install_thread::JoinAll();
  EXPECT_TRUE(destroyed->load());
  EXPECT_NE(Log().find("[StopInstallTask]: install_task exit stuck\n"), std::string::npos);
}

// Exit on a job deaf to Stop, called directly: the same outcome without
// IPC, and the thread is never detached.
TEST_F(FrontEndTest, ExitLeavesAStuckJobToShutdown) {
  auto front_end = std::make_shared<SilentProbe>();
  auto release = std::make_shared<std::promise<void>>();
  auto job = std::make_shared<ScriptJob>(front_end, [gate = release->get_future().share()](ScriptJob& j) {
    gate.wait();  // deaf to Stop
    j.NotifyComplete();
    return kInstSuccess;
  });
  const auto destroyed = job->destroyed;
  front_end->SetJob(job);
  ASSERT_TRUE(front_end->StartInstallThread());
  front_end->Exit();
  EXPECT_EQ(job->control_state(), ControlState::kStopped);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_code"), "103");

  job.reset();
  front_end.reset();
  EXPECT_FALSE(destroyed->load());
  release->set_value();
  install_thread::JoinAll();
  EXPECT_TRUE(destroyed->load());
}

// The stop sequence gives up on a job deaf to Stop: the run's code is the
// result that job stored before (a success included: a finished install
// is not reported as stopped), else 102. The code holds while the job is
// left to shutdown, which reads it for its report and its exit.
struct StuckCase {
  const char* name;
  std::optional<int32_t> stored;  // what the job stored before the stop
  int32_t code;
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
class AStuckJob : public FrontEndTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(AStuckJob, LeavesTheRunTheResultItStoredElseAStop) {
  const StuckCase& c = GetParam();
  GlobalConfig::GetInstance().ResetRunResult();
  auto front_end = std::make_shared<SilentProbe>();
  auto release = std::make_shared<std::promise<void>>();
  auto ready = std::make_shared<std::promise<void>>();
  auto job = std::make_shared<ScriptJob>(
      front_end, [gate = release->get_future().share(), ready, stored = c.stored](ScriptJob&) {
        if (stored) GlobalConfig::GetInstance().SetRunResult(static_cast<InstErrorCode>(*stored));
        ready->set_value();
        gate.wait();  // deaf to Stop, as a setup program that hangs
        return kInstSuccess;
      });
  front_end->SetJob(job);
  ASSERT_TRUE(front_end->StartInstallThread());
  ASSERT_EQ(ready->get_future().wait_for(60s), std::future_status::ready);
  front_end->Exit();
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), c.code);
  release->set_value();
  install_thread::JoinAll();
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), c.code);
  EXPECT_NE(Log().find("[StopInstallTask]: install_task exit stuck\n"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(FrontEndTest, AStuckJob,
                         ::testing::Values(StuckCase{"NothingStored", std::nullopt, kInstCancelled},
                                           StuckCase{"ASuccessStored", kInstSuccess, kInstSuccess},
                                           StuckCase{"AFailureStored", kInstMd5, kInstMd5}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// A front end released while its job runs stops the job and joins the
// thread instead of ending the process.
TEST_F(FrontEndTest, ReleasedFrontEndStopsAndJoinsItsJob) {
  auto front_end = std::make_shared<SilentProbe>();
  // The start notice holds the front end while it is delivered; the test's
  // release must be the last one, so it waits until that notice is through.
  auto notified = std::make_shared<std::atomic<bool>>(false);
  auto job = std::make_shared<CountingJob>(front_end, [notified](ScriptJob& j) {
    j.NotifyStart();
    notified->store(true);
    while (j.control_state() != ControlState::kStopped) j.WaitWhilePaused();
    j.NotifyCancel();
    return kInstCancelled;
  });
  job->Pause();
  const auto destroyed = job->destroyed;
  front_end->SetJob(job);
  ASSERT_TRUE(front_end->StartInstallThread());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return notified->load(); }));
  front_end.reset();
  EXPECT_EQ(job->stops.load(), 1);
  EXPECT_EQ(job->stage(), InstallStage::Cancelled);
  job.reset();
  EXPECT_TRUE(destroyed->load());  // joined by the destructor
  EXPECT_NE(Log().find("install_task exit, success\n"), std::string::npos);
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
