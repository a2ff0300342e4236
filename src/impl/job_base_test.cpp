// The job base: what each Notify* step hands the front end, sends to the
// SDK process, stores and reports; the finish wait; the child hand-shake;
// and a job that outlives its front end.
#include "src/impl/job_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ios>

#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "src/global_config.h"
#include "src/impl/install_thread.h"
#include "src/impl/test_job.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"
#include "testing/sdk_listener.h"

namespace {

using testing_support::Occurrences;

using install_test::Recording;
using install_test::RecordingFrontEnd;
using install_test::ScriptJob;
using install_test::StoredStates;
using nlohmann::json;

constexpr char kAppId[] = "com.example.game";

// Builds an expected notice. Fields left out stay nullopt, so comparing whole notices also catches
// a step that fills in component data it should not have.
InstallNotice Notice(InstallStage stage, std::optional<int32_t> type = std::nullopt,
                     std::optional<double> percent = std::nullopt, std::optional<uint64_t> count = std::nullopt) {
  InstallNotice n(stage);
  n.component_type = type;
  n.percent = percent;
  n.component_count = count;
  return n;
}

// Gives each test its own root folder and SDK listener, and sets the process-wide configuration
// that the Notify* steps read. Tests find their expected package, engine type and recommend id
// here.
class InstallJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.ready());
    // No session bus: a toast fails at once, as on a machine without a
    // notification service.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_.path() / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("job_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    // GlobalConfig is a singleton that outlives each test, so these values are written again every
    // time; ErrorAndCancelSendTheStatusOfTheirStage, for one, leaves another app id behind.
    config.install_config.app_id = kAppId;
    config.sdk_product = "abc";
    config.engine_type = 3;
    config.install_action = 0;
    config.ad_recommend_id = "r-9";
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }

  void TearDown() override {
    // Job threads may still send app states, so they are joined before the IPC context they send
    // through is shut down.
    install_thread::JoinAll();
    ipc::IpcContext::Instance().Uninit();
  }

  // The whole log so far; stops the logger.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  // The app states of the next `count` sends, as the Global namespace got
  // them; each must have reached the Local namespace too, as the same packet.
  std::vector<json> AppStates(size_t count) {
    // One app state arrives as two lines, one for each namespace, so four states are taken as
    // eight lines.
    const std::vector<json> lines = sdk_.Take(count * 2);
    EXPECT_EQ(lines.size(), count * 2);
    std::vector<json> global;
    std::map<std::string, int> local;
    for (const json& line : lines) {
      EXPECT_EQ(line["msg_id"], 80001) << line;
      if (line["ns"] == "Global") {
        global.push_back(line);
      } else {
        // Local packets are counted by unique_id, not matched by position, so the two namespaces
        // may interleave in whatever way they arrive.
        ++local[line["unique_id"].get<std::string>()];
      }
    }
    std::vector<json> states;
    for (const json& line : global) {
      // Exactly 1 is wanted: 0 means the packet never reached Local, 2 that it was sent there
      // twice. operator[] yields 0 for an unknown id, so a lost packet fails the check and does
      // not throw.
      EXPECT_EQ(local[line["unique_id"].get<std::string>()], 1) << line;
      states.push_back(line["data"]);
    }
    return states;
  }

  // Declared before the listener, so the root is set up first and removed last, after the listener
  // has been destroyed.
  testing_support::ScopedRoot root_;
  testing_support::SdkListener sdk_;
};

// Drives a whole successful run on an install thread and follows it through each output: notices,
// configuration, analytics, app states, the stored row and the log.
TEST_F(InstallJobTest, JobOnItsThreadDrivesEveryStep) {
  auto recording = std::make_shared<Recording>();
  auto front_end = std::make_shared<RecordingFrontEnd>(recording);
  auto job = std::make_shared<ScriptJob>(
      front_end,
      [](ScriptJob& j) {
        j.NotifyStart();
        j.NotifyInstallStart();
        j.NotifyInstalling(0, 1);
        j.NotifyInstalling(3, 3);
        j.NotifyInstallEnd();
        j.NotifyComplete();
        return kInstSuccess;
      },
      4);
  // The raw pointer in the lambda is valid because Start is handed the shared pointer as well, and
  // the thread holds the job until the function returns.
  const auto id = install_thread::Start(job, [j = job.get()] { j->Main(); });
  ASSERT_TRUE(id);
  // Six Notify* calls post six notices. The join that follows is still needed, since the last
  // notice can arrive before Main has returned.
  ASSERT_TRUE(recording->WaitFor(6));
  install_thread::Join(*id);

  const std::vector<InstallNotice> expected = {
      Notice(InstallStage::Start),
      Notice(InstallStage::InstallBegin),
      Notice(InstallStage::Installing, 1, 25.0, 4),
      Notice(InstallStage::Installing, 3, 100.0, 4),
      Notice(InstallStage::InstallEnd),
      Notice(InstallStage::Complete),
  };
  EXPECT_EQ(recording->Notices(), expected);
  // Notices are posted straight from the job's thread, so none may carry the id of the thread
  // running the test.
  for (const auto& thread : recording->threads) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(job->stage(), InstallStage::Complete);
  EXPECT_TRUE(job->IsFinished());
  EXPECT_GT(GlobalConfig::GetInstance().install_start_time, 0);
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_install_start").size(), 1u);

  // Start and Complete send no app state; the others one each, in order.
  const std::vector<json> states = AppStates(4);
  ASSERT_EQ(states.size(), 4u);
  const char* const statuses[] = {"BeginInstall", "Installing", "Installing", "Installed"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(states[i]["status"], statuses[i]);
    EXPECT_EQ(states[i]["pkgname"], kAppId);
    // The percent of the installing steps travels in the notice alone; ReportAppState is given 0,
    // which reaches the SDK as empty text.
    EXPECT_EQ(states[i]["percent"], "");
    EXPECT_FALSE(states[i].contains("code"));
  }
  // The first installing call had index 0 in a list of 4, and both numbers travel as text. The
  // second call, with index 3, follows as "3".
  EXPECT_EQ(states[1]["completedLength"], "0");
  EXPECT_EQ(states[1]["totalLength"], "4");
  EXPECT_EQ(states[2]["completedLength"], "3");

  const auto stored = StoredStates();
  ASSERT_EQ(stored.count(kAppId), 1u);
  EXPECT_EQ(stored.at(kAppId).status, "Installed");
  // The stored row differs from the packet here: "Installed" is sent with an empty percent but
  // kept with "1.0".
  EXPECT_EQ(stored.at(kAppId).percent, "1.0");

  const std::string log = Log();
  for (const char* line : {"[NotifyStart]: NotifyStart\n", "[NotifyInstallStart]: NotifyInstallStart\n",
                           "[NotifyInstalling]: NotifyInstalling\n", "[NotifyInstallEnd]: NotifyInstallEnd\n",
                           "[NotifyComplete]: NotifyComplete\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Each case brings a new job to some stage, discards the states sent on the way, ends the job and
// checks the one state that the ending sends. The status of an error depends on the stage before
// it: "error" ahead of InstallBegin, "InstallError" from there on.
TEST_F(InstallJobTest, ErrorAndCancelSendTheStatusOfTheirStage) {
  struct Case {
    const char* name;
    std::function<void(ScriptJob&)> before;
    size_t states_before;
    std::function<void(ScriptJob&)> end;
    const char* status;
    std::optional<int32_t> code;
    InstallStage stage;
    const char* stored;  // the stored status afterwards, "" for no row
  } cases[] = {
      {"error while downloading", [](ScriptJob& j) { j.NotifyStart(); }, 0,
       [](ScriptJob& j) { j.NotifyError(kInstDownload, "Install::DownloadStage"); }, "error", kInstDownload,
       InstallStage::Error, "paused"},
      {"error while installing", [](ScriptJob& j) { j.NotifyInstallStart(); }, 1,
       [](ScriptJob& j) { j.NotifyError(kInstSetupProgram, "Install::InstallStage"); }, "InstallError",
       kInstSetupProgram, InstallStage::Error, "paused"},
      {"second error", [](ScriptJob& j) { j.NotifyError(kInstDownload, "first"); }, 1,
       [](ScriptJob& j) { j.NotifyError(kInstMd5, "second"); }, "InstallError", kInstMd5, InstallStage::Error,
       "paused"},
      // "removed" is not stored: the row of the earlier state stays.
      {"cancel", [](ScriptJob& j) { j.NotifyInstallStart(); }, 1, [](ScriptJob& j) { j.NotifyCancel(); }, "removed",
       std::nullopt, InstallStage::Cancelled, "paused"},
      {"cancel at once", [](ScriptJob&) {}, 0, [](ScriptJob& j) { j.NotifyCancel(); }, "removed", std::nullopt,
       InstallStage::Cancelled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A package of its own for each case keeps stored rows apart; otherwise "cancel at once" would
    // find the row of an earlier case where it expects none.
    const std::string pkg = std::string("pkg.") + c.name;
    GlobalConfig::GetInstance().install_config.app_id = pkg;
    auto recording = std::make_shared<Recording>();
    auto front_end = std::make_shared<RecordingFrontEnd>(recording);
    auto job = std::make_shared<ScriptJob>(front_end, [](ScriptJob&) { return kInstSuccess; });
    c.before(*job);
    // Takes the states of the preparation off the listener, so that the next one read belongs to
    // the ending. Its count has to match what `before` sends: NotifyStart sends none,
    // NotifyInstallStart and NotifyError one each.
    AppStates(c.states_before);
    c.end(*job);
    const std::vector<json> states = AppStates(1);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["status"], c.status);
    EXPECT_EQ(states[0]["pkgname"], pkg);
    if (c.code) {
      EXPECT_EQ(states[0]["code"], *c.code);
    } else {
      EXPECT_FALSE(states[0].contains("code"));
    }
    EXPECT_EQ(job->stage(), c.stage);
    EXPECT_TRUE(job->IsFinished());
    // Only the last notice is compared, because the preparation may have posted some of its own.
    EXPECT_EQ(recording->Notices().back(), Notice(c.stage));
    const auto stored = StoredStates();
    // The count is tested first because at() throws for a package without a row; a missing row is
    // compared as "".
    EXPECT_EQ(stored.count(pkg) ? stored.at(pkg).status : "", c.stored);
  }
  const std::string log = Log();
  // The log is read once after the loop, since Log() stops the logger. Code 7 is kInstMd5 from the
  // "second error" case.
  EXPECT_NE(log.find("[NotifyError]: NotifyError, error_code=7, caller=second\n"), std::string::npos) << log;
}

// The front end is released while the job runs: the job keeps going on its
// thread (its thread holds it), sends its states and reports, and only its
// notices are dropped. Under AddressSanitizer a use of the freed front end
// or job fails the test.
TEST_F(InstallJobTest, FrontEndGoneWhileTheJobRuns) {
  auto recording = std::make_shared<Recording>();
  auto front_end = std::make_shared<RecordingFrontEnd>(recording);
  auto release = std::make_shared<std::promise<void>>();
  // The gate holds the job between its first two steps, which gives the test a fixed point at
  // which to release the front end.
  auto job = std::make_shared<ScriptJob>(front_end, [gate = release->get_future().share()](ScriptJob& j) {
    j.NotifyStart();
    gate.wait();
    j.NotifyInstallStart();
    j.NotifyComplete();
    return kInstSuccess;
  });
  // The flag is copied out now because it has to be read after the job itself is gone.
  const auto destroyed = job->destroyed;
  const auto id = install_thread::Start(job, [j = job.get()] { j->Main(); });
  ASSERT_TRUE(id);
  // Without this wait the front end could be released before NotifyStart posts, and the one notice
  // expected below would be dropped too.
  ASSERT_TRUE(recording->WaitFor(1));

  front_end.reset();
  job.reset();  // the install thread holds the only reference now
  // The thread cannot pass the gate yet, so the job must still be alive here; this does not depend
  // on timing.
  EXPECT_FALSE(destroyed->load());
  release->set_value();
  install_thread::JoinAll();

  // Once the thread has been joined its reference is gone, and with it the job: nothing else was
  // keeping it.
  EXPECT_TRUE(destroyed->load());
  // The InstallBegin and Complete notices found no front end to lock and were dropped, while the
  // app state and the analytics event below went out all the same.
  EXPECT_EQ(recording->Notices(), std::vector<InstallNotice>{Notice(InstallStage::Start)});
  const std::vector<json> states = AppStates(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["status"], "BeginInstall");
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_install_start").size(), 1u);
}

TEST_F(InstallJobTest, StartToastOnlyWithInstallTips) {
  for (const bool tips : {false, true}) {
    SCOPED_TRACE(tips);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.show_install_tips = tips;
    // Cleared in each pass, so that the check below sees the time written by this NotifyStart and
    // not one left from the pass before.
    config.install_start_time = 0;
    auto recording = std::make_shared<Recording>();
    auto front_end = std::make_shared<RecordingFrontEnd>(recording);
    auto job = std::make_shared<ScriptJob>(front_end, [](ScriptJob&) { return kInstSuccess; });
    job->NotifyStart();
    EXPECT_GT(config.install_start_time, 0);
    EXPECT_EQ(recording->Notices(), std::vector<InstallNotice>{Notice(InstallStage::Start)});
    EXPECT_EQ(job->stage(), InstallStage::Start);
  }
  // Without a notification service the toast is a log line, not a failure.
  const std::string log = Log();
  // Two starts but one toast attempt: the pass without tips must not reach ShowToast. The second
  // count rules out other lines from that function.
  EXPECT_EQ(Occurrences(log, "[ShowToast]: WinToast::initialize fail\n"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "[ShowToast]"), 1u) << log;
}

// The table covers which steps count as finished and how the wait treats its timeout; the last
// part checks that a waiter is woken from another thread.
TEST_F(InstallJobTest, FinishWaitDeadlines) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(ScriptJob&)> step;
    bool finished;
  } cases[] = {
      {"new job", [](ScriptJob&) {}, false},
      {"started", [](ScriptJob& j) { j.NotifyStart(); }, false},
      {"install end", [](ScriptJob& j) { j.NotifyInstallEnd(); }, false},
      {"complete", [](ScriptJob& j) { j.NotifyComplete(); }, true},
      {"error", [](ScriptJob& j) { j.NotifyError(kInstDownload, "test"); }, true},
      {"cancelled", [](ScriptJob& j) { j.NotifyCancel(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_shared<ScriptJob>(std::weak_ptr<IInstallNotify>(), [](ScriptJob&) { return kInstSuccess; });
    c.step(*job);
    EXPECT_EQ(job->IsFinished(), c.finished);
    if (c.finished) {
      // A finished job answers at once, even with a wait of a century.
      EXPECT_TRUE(job->WaitUntilInstallFinished(std::chrono::hours(24 * 365 * 100)));
    } else {
      const auto begin = std::chrono::steady_clock::now();
      // Three timeouts for an unfinished job: one that really waits, then zero and a negative one,
      // which test the stage once and answer false without sleeping.
      EXPECT_FALSE(job->WaitUntilInstallFinished(50ms));
      EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);  // it waited for its deadline
      EXPECT_FALSE(job->WaitUntilInstallFinished(0ms));
      EXPECT_FALSE(job->WaitUntilInstallFinished(-1s));
    }
  }

  // A finishing stage set on the install thread wakes a long wait.
  auto release = std::make_shared<std::promise<void>>();
  auto job = std::make_shared<ScriptJob>(std::weak_ptr<IInstallNotify>(),
                                         [gate = release->get_future().share()](ScriptJob& j) {
                                           gate.wait();
                                           j.NotifyComplete();
                                           return kInstSuccess;
                                         });
  const auto id = install_thread::Start(job, [j = job.get()] { j->Main(); });
  ASSERT_TRUE(id);
  // The job may finish before or after the wait below begins, and both orders must answer true:
  // the wait either finds the stage already set or is notified of it.
  release->set_value();
  // A lost wake-up would show as a hang here, since the first single wait alone lasts ten days.
  EXPECT_TRUE(job->WaitUntilInstallFinished(std::chrono::hours(24 * 365 * 100)));
  install_thread::Join(*id);
}

// A thread the job starts for itself keeps the job until it returns, and
// shutdown's JoinAll waits for it.
TEST(JobThread, KeepsItsJobUntilItReturns) {
  auto job = std::make_shared<ScriptJob>(std::weak_ptr<IInstallNotify>(), [](ScriptJob&) { return kInstSuccess; });
  const auto destroyed = job->destroyed;
  auto release = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The gate is a shared_future because StartJobThread takes a std::function, which needs a
  // copyable callable, and a plain future can only be moved.
  ASSERT_TRUE(job->StartJobThread([gate = release->get_future().share(), ran] {
    gate.wait();
    ran->store(true);
  }));
  job.reset();
  // With the test's own reference dropped and the gate still shut, the thread's reference alone
  // keeps the job alive.
  EXPECT_FALSE(destroyed->load());
  release->set_value();
  install_thread::JoinAll();
  EXPECT_TRUE(ran->load());
  EXPECT_TRUE(destroyed->load());
}

// Shutdown's wait is bounded: a thread that does not end in time is left
// running (not joined) and the wait says so; once it ends, it is joined.
TEST(JobThread, ABoundedJoinGivesUpOnAThreadThatRuns) {
  auto release = std::make_shared<std::promise<void>>();
  // A thread can be started with no job to hold; this one does nothing but wait at the gate, so it
  // outlasts the 100 ms join for certain.
  const auto id = install_thread::Start(nullptr, [gate = release->get_future().share()] { gate.wait(); });
  ASSERT_TRUE(id);
  EXPECT_FALSE(install_thread::JoinAll(std::chrono::milliseconds(100)));
  EXPECT_FALSE(install_thread::HasEnded(*id));
  release->set_value();
  // The bound is generous because the thread is now free to end; the call returns as soon as it
  // has joined it, so the minute is spent only when something is wrong.
  EXPECT_TRUE(install_thread::JoinAll(std::chrono::seconds(60)));
  EXPECT_TRUE(install_thread::HasEnded(*id));  // joined: no longer known
}

TEST(InstallStageTable, OnlyCompleteErrorAndCancelledFinish) {
  // Goes through every number from 0 to 101, including those that name no stage, so a new
  // finishing stage in this range must be added here too.
  for (int32_t value = 0; value <= 101; ++value) {
    const auto stage = static_cast<InstallStage>(value);
    EXPECT_EQ(IsFinishingStage(stage), value == 8 || value == 100 || value == 101) << value;
  }
  EXPECT_STREQ(InstallStageName(InstallStage::Downloading), "Downloading");
  // 99 lies in the gap below Error and stands for no stage; the name lookup must still answer with
  // text.
  EXPECT_STREQ(InstallStageName(static_cast<InstallStage>(99)), "Unknown");
}

// A component counts as done once it is being installed: index 1 of 3 gives 2 / 3 * 100, about
// 66.7, and the last index gives 100.
TEST(InstallingPercent, ShareOfTheComponentList) {
  struct Case {
    uint64_t index;
    uint64_t count;
    std::optional<double> percent;
  } cases[] = {
      {0, 4, 25.0},      {3, 4, 100.0},        {0, 1, 100.0},
      {1, 3, 200.0 / 3}, {0, 0, std::nullopt},  // no list: no percent, never NaN or infinity
      {7, 4, 100.0},                            // past the end: capped
  };
  for (const Case& c : cases) {
    const std::optional<double> percent = InstallingPercent(c.index, c.count);
    // An ASSERT, so that a mismatch ends the test before an empty optional is dereferenced.
    ASSERT_EQ(percent.has_value(), c.percent.has_value()) << c.index << "/" << c.count;
    if (percent) {
      // The expected 200.0 / 3 and the computed 2 / 3 * 100 round differently, so the comparison
      // allows a few units in the last place.
      EXPECT_DOUBLE_EQ(*percent, *c.percent) << c.index << "/" << c.count;
    }
  }
}

TEST(ChildHandshake, FulfilledOnceWithOne) {
  auto job = std::make_shared<ScriptJob>(std::weak_ptr<IInstallNotify>(), [](ScriptJob&) { return kInstSuccess; });
  std::future<int32_t> ready = job->TakeChildReadyFuture();
  ASSERT_TRUE(ready.valid());
  EXPECT_FALSE(job->TakeChildReadyFuture().valid());  // one future only
  // A wait of zero only polls: the future is valid but not ready until the child signals.
  EXPECT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The signal comes from a second thread, as it does from the front end in a real run; joining it
  // makes the order of the two signals certain.
  std::thread window([&] { job->OnChildInstallerReady(); });
  window.join();
  job->OnChildInstallerReady();  // a second signal changes nothing
  EXPECT_EQ(ready.get(), 1);
}

TEST(ControlState, PauseHoldsAndResumeOrStopRelease) {
  // Both ways out of a pause are tried, and the waiter must report which one it was, since the job
  // goes on after one and ends after the other.
  for (const ControlState end : {ControlState::kRunning, ControlState::kStopped}) {
    auto job = std::make_shared<ScriptJob>(std::weak_ptr<IInstallNotify>(), [](ScriptJob&) { return kInstSuccess; });
    // A job that is not paused passes straight through; if this blocked, the test would hang
    // before reaching its pause.
    EXPECT_EQ(job->WaitWhilePaused(), ControlState::kRunning);
    job->Pause();
    EXPECT_EQ(job->control_state(), ControlState::kPaused);
    std::future<ControlState> waiter = std::async(std::launch::async, [&] { return job->WaitWhilePaused(); });
    // Shows that the waiter has not come back while the job is paused. On a slow machine it may
    // not have begun to wait, which passes as well and cannot cause a false failure.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    end == ControlState::kStopped ? job->Stop() : job->Resume();
    EXPECT_EQ(waiter.get(), end);
  }
}

}  // namespace
