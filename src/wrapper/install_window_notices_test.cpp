// What the user sees and what the run does when the job's notices, the
// client's app-install actions and the environment-check results reach the
// install window: texts, bar, close lock, boxes, roll-back and exit; the
// completion's hand-over to a real fake client (NuvarelStore.exe over IPC)
// with the environment-check watcher and the client-exit watcher on virtual
// clocks.
#include <gtest/gtest.h>

#include <ios>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "skin/skin_for_tests.h"
#include "src/global_config.h"
#include "src/impl/install_ipc_messages.h"
#include "src/tool/auto_continue_install.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/tiny_message_box.h"
#include "testing/fake_client.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"
#include "testing/virtual_clock.h"
#include "testing/web_api_server/local_web_api.h"

namespace {

using testing_support::Occurrences;

using namespace std::chrono_literals;
using nlohmann::json;
using platform::ui::HeadlessRuntime;

// Virtual clocks count in nanoseconds, so an expected time reads as start + 10 * kOneSecond.
constexpr int64_t kOneSecond = 1'000'000'000;
// App() fills this in as the notice's package and tests put the same id into app_id; a notice is
// applied only when the two agree.
constexpr char kNoticeAppId[] = "com.tide.app";

// One box request as the window made it. The strings are owned copies, because the request is a
// local of ApplyNoticePlan and gone by the time a test looks.
struct ShownBox {
  std::string card;
  std::string from_card;
  std::u16string title;
  std::u16string content;
  std::u16string confirm_text;
  bool no_parent = false;
  std::u16string label_behind;  // the progress text the box covers
};

// One SwitchCard call. The client-exit watcher may only post, so the thread is recorded along with
// the virtual time at which the card changed.
struct Switch {
  std::string to;
  bool on_window_thread = false;
  int64_t at_ns = 0;
};

// The real window with its real notice handling; only the edges are replaced. Boxes are recorded
// and answered at once, so the roll-back and the follow-up of a plan run within the same message,
// and card switches are recorded before the base performs them.
class NoticeWindow : public InstallWindow {
 public:
  explicit NoticeWindow(base::StopClock* watch_clock)
      : InstallWindow([](const std::string&) { return KovoGroupCfg(); }) {
    // StartClientExitWatcher hands this clock to its thread by reference, so it must be set before
    // a watcher starts and must outlive the window.
    client_watch_clock = watch_clock;
  }
  // Called in the middle of ApplyNoticePlan, after the label is set and before the roll-back and
  // the follow-up; reading label() here therefore proves that the user sees the failure text
  // behind the box.
  int ShowTinyBox(const TinyBoxRequest& r) override {
    boxes.push_back(
        {std::string(r.card), std::string(r.from_card), r.title, r.content, r.confirm_text, r.no_parent, label()});
    return kMessageBoxConfirm;
  }
  void SwitchCard(std::string_view to, bool legacy) override {
    const auto* runtime = platform::ui::Runtime::Current();
    switches.push_back({std::string(to), runtime && runtime->OnWindowThread(), client_watch_clock->NowNs()});
    InstallWindow::SwitchCard(to, legacy);
  }
  // C++ does not dispatch to this override while the base constructor runs, so it silences later
  // calls only; the fixture's local web API answers the others.
  void FetchAppDetail() override {}

  std::u16string label() const { return installing_precent_label->text(); }
  uint32_t label_color() const { return installing_precent_label->text_color(); }
  int bar() const { return installing_progress->value(); }
  // True only if the button is visible, enabled and not locked; a false result does not tell which
  // of the three failed.
  bool close_usable() const { return close_btn->visible() && close_btn->enabled() && !close_locked(); }
  bool running() const { return app_install_running; }

  std::vector<ShownBox> boxes;
  std::vector<Switch> switches;
};

// The test body's thread is the window thread: posted notices wait until it runs the runtime,
// while the watchers run on real threads that sleep on virtual clocks. A test thus has to wait for
// a watcher to be asleep, move its clock, then pump the messages.
class InstallWindowNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only this test's fake client counts as a running client; both sides
    // listen in the Global namespace, as an elevated client does.
    root_.WriteMachineJson({{"process_scope", "root"}, {"elevated", true}});
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    // Truncating gives each test an empty log, which the exact counts of log lines rely on.
    Logger::GetInstance()->Start("install_window_notices_test", std::ios_base::trunc);
    platform::ui::skin_test::EmbeddedArchive();
    // The configuration is a singleton that outlives the test. sdk_product, client_launched,
    // continue_install_count and auto_start_market are not reset here, so a test that depends on
    // one of them sets it itself.
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.control_flags.bits = 0;
    config.install_config.app_id = "";
    config.install_config.display_name = "Tide";
    // LaunchAndExit takes a missing pullup type as 1 and launches the client; 0 keeps a completing
    // run from doing so unless the test asks for it.
    config.install_config.pullup_type = 0;
    // The failure label ends in the exit code, as in [7], so a result left by an earlier test
    // would show up in the text.
    config.ResetRunResult();
    SetEnvCheckClock(&env_clock_);
    LastEnvCheckHeartbeat.store(0);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }
  // The windows are locals of the test bodies, so their watchers are joined before this runs. The
  // clock pointer must be taken back here because env_clock_ dies with the fixture.
  void TearDown() override {
    if (ipc_started_) ipc::IpcContext::Instance().Uninit();
    SetEnvCheckClock(nullptr);
  }

  // The window as the run makes it (the flags are read at construction).
  std::shared_ptr<NoticeWindow> Make() {
    auto window = std::make_shared<NoticeWindow>(&watch_clock_);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // the window cannot do.
    EXPECT_TRUE(window->CreateInstallWindow());
    return window;
  }
  // Listens as the installer, after the window registered its handlers.
  void StartIpc() {
    ipc::IpcContext::Instance().Init(ipc::Installer);
    ipc_started_ = true;
  }
  // state_answer is the reply to the environment-check watcher's state queries. With
  // webview_loaded in it the check is seen to be alive; with state alone the queries count as
  // failed and end in the timeout.
  void StartClient(const json& state_answer) {
    auto child = testing_support::StartFakeClient({"listen", "--answer", "1=" + state_answer.dump()});
    ASSERT_TRUE(child);
    client_.emplace(std::move(*child));
  }
  // Orders the fake client to do something (send a message, exit).
  static void OrderClient(const json& order) {
    ASSERT_TRUE(
        ipc::SendPacket(ipc::MakeIpcPacket(ipc::AppStore, testing_support::kFakeClientControlMsg, order, false), true));
  }
  // The client tells the installer the check's result (50005).
  void ClientSendsResult(int result) {
    // The "sent" line only shows that the message left the client. The window handles it later, so
    // the caller still has to run the runtime until the effect appears.
    OrderClient(
        {{"send", {{"to", ipc::Installer}, {"msg_id", kMsgCheckEnvironmentResult}, {"data", {{"result", result}}}}}});
    ExpectClientLine(json{{"sent", true}});
  }
  // The client-exit watcher looks for the process by name, so the printed line is not enough: the
  // process itself must have ended before a test moves the clock to the next look.
  void ClientExits() {
    OrderClient({{"exit", 0}});
    ExpectClientLine(json{{"exit", 0}});
    ASSERT_EQ(client_->process.Wait(30s), platform::process::WaitResult::kExited);
  }
  // The next line the client printed, skipping its state-query answers.
  json NextClientLine() {
    // The watcher's queries arrive from its own thread at moments the test does not control, so
    // their lines are dropped. After 30 s without a line the result is a null JSON, which equals
    // none of the expected objects.
    for (;;) {
      const auto line = client_->ReadLine(30s);
      if (!line) return json();
      json j = json::parse(*line);
      if (j.contains("query")) continue;
      return j;
    }
  }
  void ExpectClientLine(const json& expected) { EXPECT_EQ(NextClientLine(), expected); }
  // Takes the next line from the client and expects it to be a command message (10003). Lines are
  // consumed in order, so each command a test causes has to be read before a later "sent" or
  // "exit" line can be matched.
  std::string ReceivedCommand() {
    const json line = NextClientLine();
    EXPECT_EQ(line.value("msg_id", 0), 10003) << line.dump();
    return line.contains("data") ? line["data"].value("content", std::string()) : std::string();
  }

  // An engine present before the run.
  static void InstallEngine() {
    // The versions of both components and the two client executables together make
    // IsEngineInstalled true, as the last assertion confirms. NoticeInput asks that question for
    // each notice, so call this before the first post. No uninstaller is written.
    MultiInst& inst = MultiInst::GetInstance();
    ASSERT_TRUE(
        base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentOther), u"Version", u"3.0.95.0"));
    ASSERT_TRUE(
        base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentClient), u"Version", u"5.1.0.0"));
    const std::u16string bin = inst.GetComponentBinPath(kComponentClient, true);
    ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
    ASSERT_TRUE(GlobalConfig::IsEngineInstalled());
  }
  // Nothing is handled until RunPending. The window must still be there: a post to one that is
  // gone answers 0 and fails the assertion.
  void Post(NoticeWindow& window, const InstallNotice& notice) {
    ASSERT_EQ(window.PostInstallCtrlRecord(notice), 1);
    runtime_.RunPending();
  }
  // The percent of a stage notice runs from 0 to 100, unlike the fraction in App().
  static InstallNotice Notice(InstallStage stage, std::optional<double> percent = std::nullopt,
                              std::optional<int32_t> component = std::nullopt) {
    InstallNotice notice(stage);
    notice.percent = percent;
    notice.component_type = component;
    return notice;
  }
  // The percent is text holding a fraction, "0.5" for half. A missing code is kept apart from a
  // code with another value, since app_download_start treats its code as the trigger.
  static AppInstallNotice App(std::string action, std::string percent = "", std::optional<int32_t> code = {},
                              std::string pkgname = kNoticeAppId) {
    AppInstallNotice notice;
    notice.pkgname = std::move(pkgname);
    notice.action = std::move(action);
    notice.percent = std::move(percent);
    notice.engineProgress = true;
    notice.code = code;
    return notice;
  }
  // Stops the logger before reading its file, so it belongs after the last action whose lines the
  // test wants to see.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  // Declared first and so destroyed last: the local web API is built on its path, and the clocks,
  // the runtime and the client go before it.
  testing_support::ScopedRoot root_;
  // The constructor asks the web API for the app's detail: a local one.
  testing_support::LocalWebApi api_{root_.path()};
  // Two separate clocks, so that moving the environment check forward does not wake the
  // client-exit watcher, and the other way round.
  testing_support::VirtualClock env_clock_;
  testing_support::VirtualClock watch_clock_;
  HeadlessRuntime runtime_;
  std::optional<testing_support::TestChild> client_;
  bool ipc_started_ = false;
};

TEST_F(InstallWindowNoticesTest, AppModeShowsTheEnginesShareOfTheBar) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Bit 2 is is_show_progress. Together with an app id it makes the engine's install only the
  // first part of the run, with 18 of the bar's 100 points.
  config.control_flags.bits = 0b100;
  config.install_config.app_id = kNoticeAppId;
  auto window = Make();
  Post(*window, Notice(InstallStage::InstallBegin));
  EXPECT_FALSE(window->close_usable());
  Post(*window, Notice(InstallStage::Downloading, 50));
  // Half of the engine's download is 50 * 18 / 100 = 9 points.
  EXPECT_EQ(window->label(), u"9.00% 正在下载拾贝匣组件，请稍候...");
  EXPECT_EQ(window->bar(), 9);
  Post(*window, Notice(InstallStage::Installing, std::nullopt, 3));
  EXPECT_EQ(window->label(), u"正在安装Android子系统，请稍候...");
  // Installing carries no percent: the bar stands at the end of the engine's share, and the
  // component type only picks the name in the text.
  EXPECT_EQ(window->bar(), 18);
  Post(*window, Notice(InstallStage::InstallEnd));
  // The end of the engine's install releases the close lock taken at InstallBegin, but the window
  // stays for the app's part.
  EXPECT_TRUE(window->close_usable());
  EXPECT_TRUE(window->IsAlive());
  EXPECT_TRUE(window->boxes.empty());
}

TEST_F(InstallWindowNoticesTest, AFailureWithTheEnginePresentStaysOpenInRed) {
  InstallEngine();
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.control_flags.bits = 0b1000;  // roll-back asked, but the engine was there
  config.SetRunResult(kInstDownload);
  auto window = Make();
  const uint32_t normal_color = window->label_color();
  Post(*window, Notice(InstallStage::InstallBegin));
  Post(*window, Notice(InstallStage::Error));
  EXPECT_EQ(window->label(), u"网络下载失败，请检查网络后重新安装[2]");
  EXPECT_EQ(window->label_color(), 0xFFFF0055u);
  EXPECT_NE(normal_color, 0xFFFF0055u);
  // The failure must give back the close button that InstallBegin locked, as the user has no other
  // way out of a window that stays open.
  EXPECT_TRUE(window->close_usable());
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_TRUE(window->IsAlive());
  EXPECT_FALSE(window->exiting());
  // Uninstall logs this line when it finds no uninstaller, and InstallEngine wrote none, so its
  // absence shows that no roll-back was tried.
  EXPECT_EQ(Log().find("uninstaller not exist."), std::string::npos);
}

TEST_F(InstallWindowNoticesTest, AFailureOfAFreshEngineRollsBackAndExits) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // The same roll-back flag as in the test before, but with no engine present at the notice: now
  // the plan shows a box, uninstalls and exits.
  config.control_flags.bits = 0b1000;
  config.SetRunResult(kInstMd5);
  auto failing = Make();
  ASSERT_EQ(failing->PostInstallCtrlRecord(Notice(InstallStage::Error)), 1);
  runtime_.RunPending();
  ASSERT_EQ(failing->boxes.size(), 1u);
  const ShownBox& box = failing->boxes[0];
  EXPECT_EQ(box.card, "install_failed_card");
  EXPECT_EQ(box.title, u"Tide安装失败");
  EXPECT_EQ(box.content, u"请重新安装");
  EXPECT_EQ(box.confirm_text, u"取消安装");
  EXPECT_FALSE(box.no_parent);
  EXPECT_EQ(box.label_behind, u"安装失败，请重试[7]");
  EXPECT_TRUE(failing->exiting());
  EXPECT_FALSE(failing->IsAlive());
  // The uninstaller was asked for (there is none in this root).
  EXPECT_EQ(Occurrences(Log(), "[Uninstall]: uninstaller not exist."), 1u);
}

TEST_F(InstallWindowNoticesTest, AppDownloadPercentMovesTheBarAndTheCloseLock) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.control_flags.bits = 0b100;
  config.install_config.app_id = kNoticeAppId;
  auto window = Make();
  const struct {
    const char* percent;
    const char16_t* label;
    int bar;
    bool locked;
  } cases[] = {
      {"0.5", u"59.00% 正在下载Tide，请稍候...", 59, false},
      {"0.95", u"95.90% 正在下载Tide，请稍候...", 95, true},
      {"0.9", u"91.80% 正在下载Tide，请稍候...", 91, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    ASSERT_EQ(window->PostAppInstallCtrlRecord(App("app_downloading", c.percent)), 1);
    runtime_.RunPending();
    EXPECT_EQ(window->label(), c.label);
    EXPECT_EQ(window->bar(), c.bar);
    EXPECT_EQ(window->close_usable(), !c.locked);
    EXPECT_TRUE(window->running());
  }
  // Another app's progress is not this window's.
  ASSERT_EQ(window->PostAppInstallCtrlRecord(App("app_downloading", "0.1", std::nullopt, "com.other")), 1);
  runtime_.RunPending();
  // Had the notice been applied, 0.1 would have moved the bar to 18 + 8.2, shown as 26.
  EXPECT_EQ(window->bar(), 91);
}

TEST_F(InstallWindowNoticesTest, AppDownloadStartActsOnlyWithItsCode) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.app_id = kNoticeAppId;
  const struct {
    const char* name;
    std::optional<int32_t> code;
    uint32_t flags;
    bool exits;
    const char16_t* box_content;  // nullptr: no box
  } cases[] = {
      {"without the code", std::nullopt, 0b1000, false, nullptr},
      {"other code", 50000005, 0b1000, false, nullptr},
      {"with the code", 50000003, 0, true, nullptr},
      {"with the code, roll-back", 50000003, 0b1000, true, u"请重新安装，错误码50000003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are set before Make because the window reads them as it is built; each case needs
    // a new window, since a case that acts closes its own.
    config.control_flags.bits = c.flags;
    auto window = Make();
    ASSERT_EQ(window->PostAppInstallCtrlRecord(App("app_download_start", "", c.code)), 1);
    runtime_.RunPending();
    EXPECT_EQ(window->exiting(), c.exits);
    EXPECT_EQ(window->IsAlive(), !c.exits);
    // The code alone ends the run silently; the box belongs to the roll-back, so it appears only
    // when bit 3 is set too.
    ASSERT_EQ(window->boxes.size(), c.box_content ? 1u : 0u);
    if (c.box_content) {
      EXPECT_EQ(window->boxes[0].card, "install_app_failed_card");
      EXPECT_EQ(window->boxes[0].title, u"Tide安装失败");
      EXPECT_EQ(window->boxes[0].content, c.box_content);
    }
  }
  // The log spans the four cases, and only the last one may have asked for the uninstaller.
  EXPECT_EQ(Occurrences(Log(), "[Uninstall]: uninstaller not exist."), 1u);
}

TEST_F(InstallWindowNoticesTest, StageBoxesOfAnotherInstallerAndTheCancelledCheck) {
  InstallEngine();
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.sdk_product = "DuneMgr";
  config.control_flags.bits = 0b1001;  // check asked; roll-back asked but the engine was there
  auto window = Make();
  Post(*window, Notice(InstallStage::InstallerAlreadyRunning));
  ASSERT_EQ(window->boxes.size(), 1u);
  EXPECT_EQ(window->boxes[0].card, "existing_install_card");
  // A box without a parent is not tied to the current card, so ApplyNoticePlan gives it none_card
  // as its origin.
  EXPECT_EQ(window->boxes[0].from_card, "none_card");
  EXPECT_TRUE(window->boxes[0].no_parent);
  EXPECT_EQ(window->boxes[0].title, u"提示");
  EXPECT_TRUE(window->exiting());

  // A second window is needed: the first is exiting, which would suppress the box. The mark of a
  // handled result is also kept per window, so this one still accepts its first result.
  auto cancelled = Make();
  Post(*cancelled, Notice(InstallStage::EnvironmentCheckCancelled));
  ASSERT_EQ(cancelled->boxes.size(), 1u);
  EXPECT_EQ(cancelled->boxes[0].card, "check_env_cancel_card");
  EXPECT_EQ(cancelled->boxes[0].confirm_text, u"完成");
  EXPECT_FALSE(cancelled->boxes[0].no_parent);
  EXPECT_TRUE(cancelled->exiting());
  config.sdk_product.clear();
  EXPECT_EQ(Log().find("uninstaller not exist."), std::string::npos);
}

TEST_F(InstallWindowNoticesTest, ResultsOfARunThatDidNotAskForTheCheckAreDiscarded) {
  // Bit 0, the request for the check, is clear while the roll-back bit is set, so a result that
  // slipped through would show as a box, an exit or a running app install.
  GlobalConfig::GetInstance().control_flags.bits = 0b1100;
  auto window = Make();
  for (InstallStage stage : {InstallStage::EnvironmentCheckCancelled, InstallStage::EnvironmentCheckFailed,
                             InstallStage::EnvironmentCheckTimeout, InstallStage::EnvironmentCheckPassed}) {
    Post(*window, Notice(stage));
  }
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_FALSE(window->exiting());
  EXPECT_FALSE(window->running());
  const std::string log = Log();
  // The mark stays false because discarding returns before it is set; the four results are turned
  // away for the missing request and not as repeats.
  EXPECT_NE(log.find("[HandleCheckEnvironmentResult]: [check env] result 10 is_already_handled false "
                     "is_required_check_env false\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Occurrences(log, "[HandleCheckEnvironmentResult]: discard check environment result\n"), 4u);
}

// The first result passes; the second is discarded; the client, gone before
// the watcher's first look, completes the run 10 s after the watcher began.
TEST_F(InstallWindowNoticesTest, ASecondResultIsDiscardedAndTheGoneClientCompletesAfterTenSeconds) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.control_flags.bits = 0b101;
  config.install_config.app_id = kNoticeAppId;
  auto window = Make();
  StartIpc();
  StartClient({{"state", true}});

  // Taken before the notice starts the watcher. The virtual clock stands still until the test
  // moves it, so the watcher reads this same time as its beginning.
  const int64_t start = watch_clock_.NowNs();
  Post(*window, Notice(InstallStage::EnvironmentCheckPassed));
  EXPECT_TRUE(window->running());
  EXPECT_NE(ReceivedCommand().find("nuvarel://app/installAndNoticeDownloader?"), std::string::npos);
  ClientExits();

  // The detail would reach the user in the failure box. The earlier "passed" has marked the result
  // as handled, so no plan is made for this one.
  InstallNotice failed = Notice(InstallStage::EnvironmentCheckFailed);
  failed.detail = "显卡不支持";
  Post(*window, failed);
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_FALSE(window->exiting());

  // First sleep: 5 s; nothing is looked at yet.
  ASSERT_TRUE(watch_clock_.WaitForSleeps(1));
  // Moving the clock is only meaningful once the watcher sleeps, as its deadline is computed from
  // the current time just before. The second sleep proves that the 5 s mark passed without a look:
  // the client is already gone, and a look would have posted.
  watch_clock_.AdvanceToDeadline();
  ASSERT_TRUE(watch_clock_.WaitForSleeps(2));
  runtime_.RunPending();
  EXPECT_TRUE(window->switches.empty());
  watch_clock_.AdvanceToDeadline();
  // The post comes from the watcher's real thread, so a single RunPending could be too early.
  runtime_.RunUntil([&] { return !window->switches.empty(); });
  ASSERT_EQ(window->switches.size(), 1u);
  EXPECT_EQ(window->switches[0].to, "install_complete_card");
  EXPECT_TRUE(window->switches[0].on_window_thread);
  EXPECT_EQ(window->switches[0].at_ns, start + 10 * kOneSecond);
  EXPECT_EQ(watch_clock_.Sleeps(), 2);

  const std::string log = Log();
  EXPECT_NE(log.find("[check env] result 9 is_already_handled false is_required_check_env true\n"), std::string::npos);
  EXPECT_NE(log.find("[check env] result 12 is_already_handled true is_required_check_env true\n"), std::string::npos);
  EXPECT_EQ(Occurrences(log, "discard check environment result\n"), 1u);
}

// The completion hands the check to the running client and starts the
// watcher, which asks the client at once; the client's "passed" stops the
// watcher, drops the saved task and asks the client for the app; the client
// still runs at the first look and is gone at the second.
TEST_F(InstallWindowNoticesTest, CompletionStartsTheCheckAndItsResultStopsTheWatcher) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.control_flags.bits = 0b101;
  config.install_config.app_id = kNoticeAppId;
  // With no engine installed beforehand, the configured auto_start_market decides: 0 makes
  // InstallComplete register the installer itself for auto start, checked below through the Run
  // key.
  config.install_config.auto_start_market = 0;
  config.continue_install_count = 0;
  ASSERT_TRUE(platform::fs::CreateDirectories(MultiInst::GetInstance().GetDataPath(false)));
  auto window = Make();
  StartIpc();
  StartClient({{"state", true}, {"webview_loaded", true}});

  Post(*window, Notice(InstallStage::Complete));
  // The flags 0b101 as the client receives them: bit 0 is the check, bit 2 the progress. The JSON
  // library writes keys in alphabetical order, so the encoded text can be compared whole.
  const std::string flags =
      base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})");
  EXPECT_EQ(ReceivedCommand(),
            "nuvarel://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.tide.app&silent=1"
            "&report_info=" +
                flags);
  EXPECT_TRUE(window->env_check_watcher_running());
  EXPECT_TRUE(window->IsAlive());
  const auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  // The saved count is that of the next run, continue_install_count + 1; from 3 on InstallComplete
  // saves no further task.
  EXPECT_EQ(task->count, 1);
  EXPECT_EQ(json::parse(task->installer_param).value("app_id", ""), kNoticeAppId);
  EXPECT_EQ(task->display_name, "Tide");
  EXPECT_NE(base::RegReadString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                u"NuvarelInstaller", u""),
            u"");
  // The client ran at the hand-over: the heartbeat phase asks at once.
  ASSERT_TRUE(env_clock_.WaitForSleeps(1));
  EXPECT_EQ(env_clock_.Sleeps(), 1);

  ClientSendsResult(3);  // passed
  // The result travels over IPC and is then posted to the window, so the test pumps until the plan
  // has been applied. By then HandleCheckEnvironmentResult has dropped the task and joined the
  // watcher.
  runtime_.RunUntil([&] { return window->running(); });
  EXPECT_FALSE(window->env_check_watcher_running());
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  EXPECT_NE(ReceivedCommand().find("nuvarel://app/installAndNoticeDownloader?"), std::string::npos);

  const int64_t start = watch_clock_.NowNs();
  ASSERT_TRUE(watch_clock_.WaitForSleeps(1));
  watch_clock_.AdvanceToDeadline();
  ASSERT_TRUE(watch_clock_.WaitForSleeps(2));
  watch_clock_.AdvanceToDeadline();
  // The client is there at 10 s: the watcher sleeps again.
  ASSERT_TRUE(watch_clock_.WaitForSleeps(3));
  runtime_.RunPending();
  EXPECT_TRUE(window->switches.empty());
  // The client leaves while the watcher sleeps from 10 s to 15 s, so the next look is the first to
  // miss it: 5 + 5 + 5 = 15 s after the start.
  ClientExits();
  watch_clock_.AdvanceToDeadline();
  runtime_.RunUntil([&] { return !window->switches.empty(); });
  EXPECT_EQ(window->switches[0].to, "install_complete_card");
  EXPECT_EQ(window->switches[0].at_ns, start + 15 * kOneSecond);

  const std::string log = Log();
  EXPECT_NE(log.find("[InstallComplete]: check env require\n"), std::string::npos);
  EXPECT_NE(log.find("[InstallComplete]: set nuvarel installer auto start\n"), std::string::npos);
  EXPECT_NE(log.find("[HandleCheckEnvironmentResult]: check environment thread stoped\n"), std::string::npos);
}

// A client whose check never beats: the watcher's timeout reaches the
// window, which shows the failure box and ends the run.
TEST_F(InstallWindowNoticesTest, AWatcherTimeoutEndsTheRunWithTheFailureBox) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.control_flags.bits = 0b101;
  config.install_config.app_id = kNoticeAppId;
  config.continue_install_count = 3;  // no task saved any more
  auto window = Make();
  StartIpc();
  StartClient({{"state", true}});
  Post(*window, Notice(InstallStage::Complete));
  EXPECT_NE(ReceivedCommand().find("nuvarel://client/openDeviceCheck?"), std::string::npos);
  // 16 failed queries, 15 sleeps between them.
  for (int i = 1; i <= 15; ++i) {
    // The sleep count is cumulative. Waiting for the i-th sleep ensures the i-th query has failed
    // before the clock moves; after the 15th move the 16th failure raises the timeout.
    ASSERT_TRUE(env_clock_.WaitForSleeps(i));
    env_clock_.AdvanceToDeadline();
  }
  runtime_.RunUntil([&] { return !window->boxes.empty(); });
  ASSERT_EQ(window->boxes.size(), 1u);
  EXPECT_EQ(window->boxes[0].card, "check_env_failed_card");
  EXPECT_EQ(window->boxes[0].title, u"环境检测不支持");
  EXPECT_EQ(window->boxes[0].content, u"当前设备无法运行软件，期待您再次回来");
  runtime_.RunPending();
  EXPECT_TRUE(window->exiting());
  EXPECT_FALSE(window->IsAlive());
  // The timeout is posted and not handled on the watcher's thread, which lets the window thread
  // stop and join the watcher; a thread cannot join itself.
  EXPECT_FALSE(window->env_check_watcher_running());
  const std::string log = Log();
  // The line is written in ApplyNoticePlan but carries its caller's name, because the source
  // location is a default argument evaluated at the call.
  EXPECT_NE(log.find("[OnCheckEnvironmentFailed]: OnCheckEnviromentFailed: code:11\n"), std::string::npos);
  EXPECT_EQ(log.find("is ok to auto continue install"), std::string::npos);
  EXPECT_EQ(log.find("uninstaller not exist."), std::string::npos);  // roll-back not asked
}

// Without the check, a hand-over that cannot reach the client ends in the
// Error stage with 105.
TEST_F(InstallWindowNoticesTest, AFailedHandOverEndsInTheErrorStageWith105) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Bit 0 is clear, so InstallComplete goes straight to the hand-over, and with no client to reach
  // that fails. Bit 3 is clear too: the Error stage rolls nothing back and the window stays open
  // with the code.
  config.control_flags.bits = 0b100;
  config.install_config.app_id = kNoticeAppId;
  auto window = Make();
  Post(*window, Notice(InstallStage::Complete));
  runtime_.RunPending();  // the Error notice it posted to itself
  EXPECT_EQ(config.exit_code(), 105);
  EXPECT_EQ(window->label(), u"安装失败，请重试[105]");
  EXPECT_EQ(window->label_color(), 0xFFFF0055u);
  EXPECT_TRUE(window->IsAlive());
  const auto errors = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().params.at("error_code"), "105");
  EXPECT_NE(Log().find("[InstallComplete]: LaunchMarketInstallAppOrLaunchApp fail!!\n"), std::string::npos);
}

// Without an app to follow, the completion starts the client unless the
// pullup type says not to or it was started already, and the run ends.
TEST_F(InstallWindowNoticesTest, ACompletionWithoutAnAppLaunchesByTheRuleAndExits) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const struct {
    const char* name;
    int32_t pullup_type;
    bool launched_before;
    bool launches;
  } cases[] = {
      {"pullup 1", 1, false, true},
      {"pullup 0", 0, false, false},
      {"already launched", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.install_config.pullup_type = c.pullup_type;
    // Set in each case, as the previous case may have launched the client and the configuration is
    // shared.
    config.client_launched = c.launched_before;
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto window = Make();
    window->StartInstall();  // no job: stages 6 and 8 come to the window
    runtime_.RunPending();
    EXPECT_EQ(window->current_card().card, "installing_card");
    EXPECT_EQ(window->label(), u"正在准备所需环境");
    EXPECT_TRUE(window->exiting());
    EXPECT_FALSE(window->IsAlive());
    // The report event stands for the launch itself; it is cleared at the start of each case so
    // the count belongs to that case.
    EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_launch_store").size(),
              c.launches ? 1u : 0u);
  }
  config.client_launched = false;
}

// The client-exit watcher never outlives the window object, and a window
// that is gone refuses its news.
TEST_F(InstallWindowNoticesTest, TheClientWatcherIsJoinedWithTheWindow) {
  auto window = Make();
  window->StartClientExitWatcher();
  ASSERT_TRUE(watch_clock_.WaitForSleeps(1));
  // The destructor of the jthread requests a stop, which ends the virtual sleep early, and then
  // joins. Without the stop this line would hang, since nobody moves the clock.
  window.reset();  // stops and joins the sleeping watcher without a clock move
  EXPECT_EQ(watch_clock_.Sleeps(), 1);

  auto closed = Make();
  closed->StartClientExitWatcher();
  // Closes the window but keeps the object, so its watcher goes on sleeping and will post to a
  // handle whose window is gone.
  closed->Close(1);
  runtime_.RunPending();
  ASSERT_FALSE(closed->IsAlive());
  // Both windows share one clock: the first watcher accounts for sleep 1, this one for sleeps 2
  // and 3.
  ASSERT_TRUE(watch_clock_.WaitForSleeps(2));
  watch_clock_.AdvanceToDeadline();
  ASSERT_TRUE(watch_clock_.WaitForSleeps(3));
  watch_clock_.AdvanceToDeadline();  // no client: the post to the gone window fails
  closed.reset();
  // No fourth sleep: the watcher ended after its one look, and the refused post did not make it
  // try again.
  EXPECT_EQ(watch_clock_.Sleeps(), 3);
}

}  // namespace
