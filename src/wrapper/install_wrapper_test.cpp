// The front ends' share of a run: the SDK's control requests and the exit
// wait for a job that finishes or does not.
#include "src/wrapper/install_wrapper.h"

#include <gtest/gtest.h>

#include <future>
#include <ios>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/fs.h"
#include "src/global_config.h"
#include "src/impl/test_job.h"
#include "testing/scoped_root.h"

namespace {

using install_test::ScriptJob;

// The silent front end with its exit path open to the test.
class SilentProbe : public InstallSilent {
 public:
  using InstallWrapper::ExitInstall;
  using InstallWrapper::StartInstallThread;
};

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("front_end_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_config.app_id = "com.example.game";
    config.sdk_product = "abc";
  }
  void TearDown() override { install_thread::JoinAll(); }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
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
  } cases[] = {
      {"pause", {kInstallCtrlPause, "com.example.game", "abc"}, "abc", false, ControlState::kPaused},
      {"resume", {kInstallCtrlResume, "com.example.game", "abc"}, "abc", true, ControlState::kRunning},
      {"stop", {kInstallCtrlStop, "com.example.game", "abc"}, "abc", false, ControlState::kStopped},
      {"other app", {kInstallCtrlPause, "com.other", "abc"}, "abc", false, ControlState::kRunning},
      {"no app", {kInstallCtrlStop, std::nullopt, "abc"}, "abc", false, ControlState::kRunning},
      {"other product", {kInstallCtrlPause, "com.example.game", "xyz"}, "abc", false, ControlState::kRunning},
      {"no source, product set", {kInstallCtrlPause, "com.example.game", std::nullopt}, "abc", false,
       ControlState::kRunning},
      {"no source, no product", {kInstallCtrlPause, "com.example.game", std::nullopt}, "", false,
       ControlState::kPaused},
      {"unknown code", {9, "com.example.game", "abc"}, "abc", true, ControlState::kPaused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig::GetInstance().sdk_product = c.sdk_product;
    auto front_end = std::make_shared<SilentProbe>();
    auto job = std::make_shared<ScriptJob>(front_end, [](ScriptJob&) { return kInstSuccess; });
    if (c.paused_before) job->Pause();
    front_end->SetJob(job);
    front_end->OnUserInstallCtrl(c.ctrl);
    EXPECT_EQ(job->control_state(), c.after);
  }
  // Without a job nothing happens.
  SilentProbe alone;
  alone.OnUserInstallCtrl({kInstallCtrlStop, "com.example.game", ""});
  const std::string log = Log();
  for (const char* line : {"[user-ctrl] pause\n", "[user-ctrl] resume\n", "[user-ctrl] stop\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(FrontEndTest, ExitJoinsAJobThatFinishesWhenStopped) {
  auto front_end = std::make_shared<SilentProbe>();
  auto job = std::make_shared<ScriptJob>(front_end, [](ScriptJob& j) {
    j.NotifyStart();
    while (j.control_state() != ControlState::kStopped) j.WaitWhilePaused();  // until stopped
    j.NotifyCancel();
    return kInstCancelled;
  });
  const auto destroyed = job->destroyed;
  front_end->SetJob(job);
  job->Pause();  // Main now waits for the stop
  front_end->StartInstallThread();
  front_end->ExitInstall();
  EXPECT_EQ(job->stage(), InstallStage::Cancelled);
  job.reset();
  front_end.reset();
  EXPECT_TRUE(destroyed->load());  // the thread was joined: nobody holds the job
  EXPECT_EQ(Log().find("install_task exit stuck"), std::string::npos);
  EXPECT_TRUE(nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error").empty());
}

// A job that does not finish within the exit wait: logged, reported as
// error 103, and its thread left to shutdown, which joins it (never
// detached, so the job is not freed under it).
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
  front_end->StartInstallThread();
  front_end->ExitInstall();
  EXPECT_EQ(job->control_state(), ControlState::kStopped);
  const auto errors = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_code"), "103");

  job.reset();
  front_end.reset();
  EXPECT_FALSE(destroyed->load());  // the running thread holds it
  release->set_value();
  install_thread::JoinAll();
  EXPECT_TRUE(destroyed->load());
  EXPECT_NE(Log().find("[ExitInstall]: install_task exit stuck\n"), std::string::npos);
}

}  // namespace
