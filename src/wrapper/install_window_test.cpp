// The install window's life and messages on the headless toolkit: where it
// opens, notices posted from other threads, installer parameters, timers by
// id, StartInstall with and without a job.
#include "src/wrapper/install_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ios>
#include <thread>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/log/logger.h"
#include "platform/desktop/window.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process_stop.h"
#include "skin/skin_for_tests.h"
#include "src/global_config.h"
#include "src/impl/test_job.h"
#include "src/wrapper/tiny_message_box.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/local_web_api.h"

namespace {

using namespace std::chrono_literals;
using platform::ui::HeadlessRuntime;

// Stands in for the real window where a test must not block or reach outside: notices are kept
// instead of shown, boxes are answered at once, and detail requests are counted. The base's
// protected widgets and carousel index are made public so tests can set and read them.
class ProbeInstallWindow : public InstallWindow {
 public:
  // The lookup handed to the base ignores its argument and returns a default configuration, so
  // building the window waits for nothing.
  ProbeInstallWindow() : InstallWindow([](const std::string&) { return KovoGroupCfg(); }) {}
  // Does not call the base, so a handled notice leaves the cards untouched; the vector's order is
  // the order of handling.
  void OnInstallCtrl(const InstallNotice& notice) override { notices.push_back(notice); }
  // Every box gets the same confirming answer without opening, so a close that asks first goes
  // through. The card name is copied so that it outlives the request.
  int ShowTinyBox(const TinyBoxRequest& request) override {
    boxes.push_back(std::string(request.card));
    return kMessageBoxConfirm;
  }
  void FetchAppDetail() override { ++app_details; }
  using InstallWindow::carousel_index;
  using InstallWindow::desktop_link_option;
  using InstallWindow::install_path_edit;

  std::vector<InstallNotice> notices;
  std::vector<std::string> boxes;
  int app_details = 0;
};

// Member order matters: the local web API is given the scoped root's path, so the root is built
// before it and destroyed after it. The runtime comes last and is the first to go.
class InstallWindowTest : public ::testing::Test {
 protected:
  // The configuration, logger and instance data are process-wide singletons, so what an earlier
  // test left in them is still there; each test begins by putting back the values the window
  // reads.
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("install_window_test", std::ios_base::trunc);
    platform::ui::skin_test::EmbeddedArchive();  // the toolkit reads the skins from resource 102
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.window_left.reset();
    config.window_top.reset();
    // Present but empty, not absent. OnUserInstallCtrl compares a missing id as empty text, so a
    // control message that names no app still matches this run.
    config.install_config.app_id = "";
  }
  // Runs before the fixture's members are destroyed, so no install thread is left using the root,
  // the web API or the runtime.
  void TearDown() override { install_thread::JoinAll(); }
  // Returns a window that is created but not yet shown. The check is an EXPECT because a gtest
  // ASSERT returns void and cannot be used in a function with a result. Tests that need a job call
  // SetJob before creating the window and so build it themselves.
  std::shared_ptr<ProbeInstallWindow> Make() {
    auto window = std::make_shared<ProbeInstallWindow>();
    EXPECT_TRUE(window->CreateInstallWindow());
    return window;
  }

  testing_support::ScopedRoot root_;
  // The app detail and the disk list ask the web API: a local one.
  testing_support::LocalWebApi api_{root_.path()};
  HeadlessRuntime runtime_;
};

// A single coordinate is dropped, not combined with a centred one: left 100 without a top still
// opens at the centre, (1920 - 664) / 2 = 628 by (1080 - 480) / 2 = 300.
TEST_F(InstallWindowTest, OpensAtTheGivenPlaceOnlyWithBothCoordinates) {
  const struct {
    const char* name;
    std::optional<int32_t> left, top;
    platform::ui::Point at;
  } cases[] = {
      {"both", 100, 50, {100, 50}},
      {"left only", 100, std::nullopt, {(1920 - 664) / 2, (1080 - 480) / 2}},
      {"top only", std::nullopt, 50, {(1920 - 664) / 2, (1080 - 480) / 2}},
      {"none", std::nullopt, std::nullopt, {(1920 - 664) / 2, (1080 - 480) / 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig::GetInstance().window_left = c.left;
    GlobalConfig::GetInstance().window_top = c.top;
    auto window = Make();
    const platform::ui::Rect r = window->ClientRect();
    EXPECT_EQ(r.width(), 664);
    EXPECT_EQ(r.height(), 480);
    // The work area may leave room for a panel: compare with a margin.
    EXPECT_NEAR(r.left, c.at.x, 40);
    EXPECT_NEAR(r.top, c.at.y, 40);
    // The margin above serves the centred cases only; a place given in full must be met to the
    // pixel.
    if (c.left && c.top) {
      EXPECT_EQ((platform::ui::Point{r.left, r.top}), c.at);
    }
  }
}

// Order is promised within one posting thread, not between threads. Each notice therefore carries
// its sender in component_count and its sequence number in percent.
TEST_F(InstallWindowTest, NoticesFromEightThreadsArriveInEachThreadsOrder) {
  auto window = Make();
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        InstallNotice notice(InstallStage::Downloading);
        notice.component_count = static_cast<uint64_t>(t);
        notice.percent = i;
        EXPECT_EQ(window->PostInstallCtrlRecord(notice), 1);
      }
    });
  }
  // All senders finish before the loop runs, so the whole 8 * 200 = 1600 notices wait in the queue
  // at once and none may be lost.
  for (auto& thread : threads) thread.join();
  runtime_.RunPending();
  ASSERT_EQ(window->notices.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next number due from each thread. If thread 3's first notices carry 0, 1, 2, its
  // entry goes to 3, however the other threads' notices fall between them.
  std::vector<int> next(kThreads, 0);
  for (const auto& n : window->notices) {
    const auto t = static_cast<size_t>(*n.component_count);
    EXPECT_EQ(*n.percent, next[t]++) << "thread " << t;
  }
}

TEST_F(InstallWindowTest, PostsToAGoneWindowFailAndFreeTheirRecords) {
  auto window = Make();
  // The close takes effect once the loop has run. The shared pointer still holds the object
  // afterwards, so posting to it is a valid call on a window that is gone.
  window->Close(1);
  runtime_.RunPending();
  ASSERT_FALSE(window->IsAlive());
  // Leak checks under ASan would report a record kept.
  EXPECT_EQ(window->PostInstallCtrlRecord(InstallNotice(InstallStage::Complete)), 0);
  EXPECT_EQ(window->PostAppInstallCtrlRecord(AppInstallNotice{}), 0);
  EXPECT_EQ(window->PostInstallerParamsChangeRecord(InstallerParams{"com.x", "", true}), 0);
}

TEST_F(InstallWindowTest, UnknownMessagesAreLeftToTheToolkit) {
  auto window = Make();
  platform::ui::Message unknown{platform::ui::kMessageUser + 99, {}};
  // False hands the message on to the toolkit; true, as for the message below, means the window
  // has dealt with it.
  EXPECT_FALSE(window->OnCustomMessage(unknown));
  platform::ui::Message ready{kWmFeedbackInfoReady, {}};
  EXPECT_TRUE(window->OnCustomMessage(ready));
}

// The show flag is applied before the app id is looked at. A visible window told to hide takes
// com.new, while a hidden one told to show is already visible by then and keeps com.old. Without a
// flag the visibility stays as it was.
TEST_F(InstallWindowTest, InstallerParamsChangeTheAppOnlyWhileHidden) {
  const struct {
    const char* name;
    bool visible_before;
    InstallerParams params;
    bool visible_after;
    const char* app_id;
    const char* protocol;
  } cases[] = {
      {"hide and take the app", true, {"com.new", "", false}, false, "com.new", ""},
      {"show and keep the app", false, {"com.new", "", true}, true, "com.old", ""},
      {"hidden, command only",
       false,
       {"", "nuvarel://client/open?x=1", std::nullopt},
       false,
       "com.old",
       "nuvarel://client/open?x=1"},
      {"hidden, foreign command refused", false, {"", "calc.exe", std::nullopt}, false, "com.old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig& config = GlobalConfig::GetInstance();
    // The first case leaves com.new in the shared configuration, so both values are set again for
    // each case.
    config.install_config.app_id = "com.old";
    config.install_config.client_pseudo_protocol = "";
    auto window = Make();
    if (c.visible_before) window->ShowWindow(platform::ui::ShowCommand::kShow);
    ASSERT_EQ(window->PostInstallerParamsChangeRecord(c.params), 1);
    runtime_.RunPending();
    EXPECT_EQ(window->IsVisible(), c.visible_after);
    EXPECT_EQ(config.install_config.app_id, c.app_id);
    EXPECT_EQ(config.install_config.client_pseudo_protocol, c.protocol);
    // The detail is fetched once when the app changes, and not at all when it is kept.
    EXPECT_EQ(window->app_details, std::string(c.app_id) == "com.new" ? 1 : 0);
  }
}

TEST_F(InstallWindowTest, TimersOneAndTwoActByIdOnAnyControl) {
  auto window = Make();
  auto* close_btn = window->FindControl("close_btn");
  // The timer sits on the close button, which has nothing to do with the carousel, to show that
  // the id alone selects the action. Two periods of 5000 ms move the index to 1 and then to 2.
  ASSERT_TRUE(window->SetTimer(close_btn, InstallWindow::kCarouselTimerId, 5000));
  runtime_.Advance(5000ms);
  EXPECT_EQ(window->carousel_index, 1u);
  runtime_.Advance(5000ms);
  EXPECT_EQ(window->carousel_index, 2u);
}

TEST_F(InstallWindowTest, StartInstallWritesTheUsersChoicesBeforeTheJobStarts) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_directory = u"C:\\Old\\Nuvarel";
  config.install_config.create_desktop_link = 1;
  auto window = std::make_shared<ProbeInstallWindow>();
  struct Seen {
    std::u16string install, data, component;
    int32_t desktop = -1;
  };
  auto seen = std::make_shared<Seen>();
  // The script runs on the install thread and copies the settings as it finds them, so it can see
  // the user's choices only if StartInstall stored them before starting the thread.
  window->SetJob(std::make_shared<install_test::ScriptJob>(window, [seen](install_test::ScriptJob&) {
    const GlobalConfig& c = GlobalConfig::GetInstance();
    *seen = {c.install_directory, c.data_directory, c.component_directory,
             c.install_config.create_desktop_link.value_or(-1)};
    return kInstSuccess;
  }));
  ASSERT_TRUE(window->CreateInstallWindow());
  window->install_path_edit->SetText(u"D:\\Games\\Nuvarel\\");
  window->desktop_link_option->SetSelected(false);
  window->StartInstall();
  // The copy in seen has no lock; joining the thread is what makes reading it here well defined.
  install_thread::JoinAll();
  EXPECT_EQ(seen->install, u"D:\\Games\\Nuvarel\\");
  EXPECT_EQ(seen->data, u"D:\\Games\\NuvarelData");
  EXPECT_EQ(seen->component, u"D:\\Games\\NuvarelData\\Component");
  EXPECT_EQ(seen->desktop, 0);
  // Read without running the loop in between, so the card must have changed within StartInstall
  // itself.
  EXPECT_EQ(window->current_card().card, "installing_card");
}

TEST_F(InstallWindowTest, NoJobOnALiteClientIsRefusedAndExits) {
  // An installed engine whose client is the lite one; the process has not
  // asked whether the engine is installed yet.
  MultiInst& inst = MultiInst::GetInstance();
  const std::u16string product = inst.GetComponentKey(kComponentOther);
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, product, u"Version", u"3.0.86.9"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentClient), u"Version", u"5.1.0.0"));
  const std::u16string bin = inst.GetComponentBinPath(kComponentClient, true);
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
  ASSERT_TRUE(SetClientType(1));
  // Confirms the set-up: StartInstall has to meet an installed engine for the missing job to lead
  // to the lite client's refusal.
  ASSERT_TRUE(GlobalConfig::IsEngineInstalled());

  auto window = Make();
  // Queued first because ShowModal does not return until the window closes; StartInstall then runs
  // inside the modal loop and is what ends it.
  runtime_.WhenIdle([&] { window->StartInstall(); });
  EXPECT_EQ(window->ShowModal(), 1);
  EXPECT_EQ(window->boxes, std::vector<std::string>{"lite_version_refuse_card"});
  EXPECT_TRUE(window->exiting());
  // The Installing and Complete notices came after the close: never handled.
  EXPECT_TRUE(window->notices.empty());
}

}  // namespace

namespace {

// Notes that the window passed on the child's announcement, then lets the base job handle it as
// usual. The flag is atomic, so it may be read whichever thread makes the call.
class HandOverJob : public install_test::ScriptJob {
 public:
  using ScriptJob::ScriptJob;
  void OnChildInstallerReady() override {
    ready_ = true;
    ScriptJob::OnChildInstallerReady();
  }
  bool child_ready() const { return ready_.load(); }

 private:
  std::atomic<bool> ready_{false};
};

TEST_F(InstallWindowTest, HandOverIsTakenOnlyFromTheSpawnedChildWithItsToken) {
  auto window = std::make_shared<ProbeInstallWindow>();
  auto job = std::make_shared<HandOverJob>(window, [](install_test::ScriptJob&) { return kInstSuccess; });
  window->SetJob(job);
  ASSERT_TRUE(window->CreateInstallWindow());
  const auto handover = window->StartChildHandOver();
  ASSERT_TRUE(handover);
  const auto& [id, token] = *handover;
  // The wrong token sent later has this same length, so its refusal cannot come from the length
  // alone.
  EXPECT_EQ(token.size(), 32u);

  // This process is not the child the window expects: refused. Then the
  // expected sender with a wrong token: refused.
  const auto refused = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (window->handover()->refused() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return window->handover()->refused() == count;
  };
  window->ExpectChild(::getpid() + 100000);
  // True means the message was sent, not that it was accepted; the listener's refused count tells
  // that.
  ASSERT_TRUE(child_handover::SendReady(id, token));
  ASSERT_TRUE(refused(1));
  window->ExpectChild(::getpid());
  ASSERT_TRUE(child_handover::SendReady(id, std::string(32, '0')));
  ASSERT_TRUE(refused(2));
  // Handles whatever might have been posted by mistake; without this the next check would pass
  // merely because the loop had not run.
  runtime_.RunPending();
  EXPECT_FALSE(job->child_ready());                   // nothing reached the window
  ASSERT_TRUE(child_handover::SendReady(id, token));  // the genuine one

  // Also stops when the window exits or dies early, so a failure shows in the checks below instead
  // of as a hang.
  runtime_.RunUntil([&] { return window->exiting() || !window->IsAlive() || job->child_ready(); });
  EXPECT_TRUE(job->child_ready());
  EXPECT_TRUE(window->IsAlive());  // the exit waits a second
  // Tests both sides of the delay: still running at 999 ms, gone at 1000 ms.
  runtime_.Advance(999ms);
  runtime_.RunPending();
  EXPECT_FALSE(window->exiting());
  runtime_.Advance(1ms);
  runtime_.RunPending();
  EXPECT_TRUE(window->exiting());
  EXPECT_FALSE(window->IsAlive());
}

// Every source of a stop that reaches the window requests the process stop,
// which ends every wait that watches it (the boxes, the folder chooser, the
// web requests): the SDK's stop (on its IPC thread), the user's quit, and a
// newer installer announcing itself (after the window's second). The run's
// own end (here the hand-over to the client) is no stop and leaves it alone.
TEST_F(InstallWindowTest, EverySourceOfAStopRequestsTheProcessStop) {
  enum class Source { kSdkStop, kUsersQuit, kNewerInstaller, kRunsEnd };
  const struct {
    const char* name;
    Source source;
    bool stop;
  } cases[] = {
      {"the SDK's stop", Source::kSdkStop, true},
      {"the user's quit", Source::kUsersQuit, true},
      {"a newer installer", Source::kNewerInstaller, true},
      {"the run's own end", Source::kRunsEnd, false},
  };
  GlobalConfig& config = GlobalConfig::GetInstance();
  // The SDK's stop below names neither app nor product. OnUserInstallCtrl takes a missing product
  // as empty text, so it matches only while this is empty.
  config.sdk_product.clear();
  config.install_config.pullup_type = 0;  // no client to start at the end
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is process-wide and outlasts the window that made it; left standing, it would
    // make the run's own end look like a stop.
    platform::ResetProcessStopForTesting();
    auto window = std::make_shared<ProbeInstallWindow>();
    // The job is never started, but it has to exist: OnUserInstallCtrl returns early without one,
    // and the newer installer's announcement is observed through it.
    auto job = std::make_shared<HandOverJob>(window, [](install_test::ScriptJob&) { return kInstSuccess; });
    window->SetJob(job);
    ASSERT_TRUE(window->CreateInstallWindow());
    switch (c.source) {
      case Source::kSdkStop:
        // Called from a second thread, as IPC would do. The join means StopRun has returned before
        // the loop below handles what it left for the window thread.
        std::thread([&] { window->OnUserInstallCtrl({kInstallCtrlStop, std::nullopt, std::nullopt}); }).join();
        break;
      case Source::kUsersQuit:
        // The quit box is answered "quit" (ProbeInstallWindow).
        window->Close(1);
        break;
      case Source::kNewerInstaller: {
        const auto handover = window->StartChildHandOver();
        ASSERT_TRUE(handover);
        window->ExpectChild(::getpid());
        ASSERT_TRUE(child_handover::SendReady(handover->id, handover->token));
        // The exit delay begins when the announcement is handled, so time may be advanced only
        // after that.
        runtime_.RunUntil([&] { return job->child_ready(); });
        runtime_.Advance(std::chrono::milliseconds(InstallWindow::kChildExitDelayMs));
        break;
      }
      case Source::kRunsEnd:
        window->LaunchAndExit();
        break;
    }
    runtime_.RunPending();
    EXPECT_TRUE(window->exiting());
    EXPECT_FALSE(window->IsAlive());
    EXPECT_EQ(platform::ProcessStopRequested(), c.stop);
  }
  // Leaves no request behind, since it would end the waits of tests that run later in this
  // process.
  platform::ResetProcessStopForTesting();
}

// While Exec runs, other processes find the window by its class and what
// they ask (here: minimise, bring to the front) is done on the window
// thread; before and after, there is nothing to find.
TEST_F(InstallWindowTest, OtherProcessesFindAndRaiseTheWindowWhileExecRuns) {
  // Not created here: Exec opens the window itself, so there is no handle before it and none
  // after.
  auto window = std::make_shared<ProbeInstallWindow>();
  EXPECT_FALSE(window->GetWindowHandle());
  std::optional<platform::window::Handle> found;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Runs whenever the loop is idle until the reader's post has arrived.
  std::function<void()> until_minimised = [&] {
    if (!window->IsMinimized() && std::chrono::steady_clock::now() < deadline) {
      runtime_.WhenIdle(until_minimised);
      return;
    }
    // Reached on success or after 30 seconds. The check tells the two apart, and Exit ends the
    // loop either way.
    EXPECT_TRUE(window->IsMinimized());
    window->Exit();
  };
  // Queued before Exec, which blocks until the window exits. This process plays the outside caller
  // too, so the pid found is its own.
  runtime_.WhenIdle([&] {
    found = platform::window::FindWindow(kInstallWindowClass);
    if (!found || !window->GetWindowHandle()) {
      ADD_FAILURE() << "the window is not registered";
      window->Exit();  // ends the loop
      return;
    }
    EXPECT_EQ(found->pid, ::getpid());
    EXPECT_EQ(window->GetWindowHandle()->socket, found->socket);
    EXPECT_FALSE(window->IsMinimized());
    // Success means the request was delivered. The window thread minimises later, once this
    // callback has returned, hence the wait that follows.
    EXPECT_TRUE(platform::window::ShowWindow(*found, platform::window::kSwMinimize));
    runtime_.WhenIdle(until_minimised);
  });
  window->Exec();
  EXPECT_FALSE(window->IsAlive());
  EXPECT_FALSE(window->GetWindowHandle());
  EXPECT_FALSE(platform::window::FindWindow(kInstallWindowClass));
}

// Asks Accepts directly, so sender and data can be paired freely without sending anything. Message
// name, full token and sender's pid must all match. The wrong token differs in its last digit
// only, the short one is a true prefix, and an expected pid of 0 refuses even a perfect message.
TEST(ChildHandOver, AcceptsOnlyTheSpawnedPidWithTheToken) {
  child_handover::Listener listener(1, "0123456789abcdef0123456789abcdef", [] {});
  const std::string good = R"({"message":"child_installer_ready","token":"0123456789abcdef0123456789abcdef"})";
  const struct {
    const char* name;
    pid_t expected;
    pid_t sender;
    std::string data;
    bool accepted;
  } cases[] = {
      {"genuine", 42, 42, good, true},
      {"no child spawned yet", 0, 42, good, false},
      {"another process", 42, 43, good, false},
      {"wrong token", 42, 42, R"({"message":"child_installer_ready","token":"0123456789abcdef0123456789abcdee"})",
       false},
      {"short token", 42, 42, R"({"message":"child_installer_ready","token":"0123"})", false},
      {"no token", 42, 42, R"({"message":"child_installer_ready"})", false},
      {"other message", 42, 42, R"({"message":"x","token":"0123456789abcdef0123456789abcdef"})", false},
      {"not JSON", 42, 42, "child_installer_ready", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the pid set by the previous case; one listener serves them all.
    listener.ExpectChild(c.expected);
    EXPECT_EQ(listener.Accepts({c.data, c.sender, 0}), c.accepted);
  }
}

}  // namespace
