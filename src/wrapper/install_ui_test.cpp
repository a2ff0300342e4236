// The install window's base on the headless toolkit: the close lock and its
// fail-safe timer, quitting, Exit from the window thread and from another
// thread, the page links, the support-group hand-over and the size texts.
#include "src/wrapper/install_ui.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <ios>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/data/feedback_config_fetcher.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/store/registry.h"
#include "skin/skin_for_tests.h"
#include "src/global_config.h"
#include "src/impl/test_job.h"
#include "src/tool/report_info_flags.h"
#include "src/wrapper/tiny_message_box.h"
#include "testing/http_peers/silent_server.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/web_api_server/scoped_deployment.h"

namespace {

using namespace std::chrono_literals;
using platform::ui::HeadlessRuntime;
using platform::ui::Message;
using platform::ui::Notification;
using platform::ui::NotifyType;

// A window of the real skin over InstallUI: boxes answer as told and are
// recorded; close_btn and the links are dispatched as the window does.
class ProbeWindow : public InstallUI {
 public:
  explicit ProbeWindow(GroupFetch fetch) : InstallUI(std::move(fetch)) {}
  std::string WindowClassName() const override { return "nuvarel_install"; }
  std::string SkinFile() const override { return "nuvare_install_ui.xml"; }
  void InitWindow() override {
    InitControls();
    // As the install window lays out its title bar.
    FindControl("title_tag_label")->SetVisible(false);
    FindControl("mini_btn")->SetPadding({340, 16, 0, 0});
    current_card_ = {"install_start_card", false};
    OpenFeedbackGate();
  }
  bool OnCustomMessage(Message&) override { return false; }
  void OnDuiMsgNotify(const Notification& n) override {
    if (n.type != NotifyType::kClick || !n.sender) return;
    const std::string& name = n.sender->name();
    if (name == "close_btn") Close(1);
    if (name == "agreement_label") OnClickLabelAgreement();
    if (name == "policy_label") OnClickLabelPolicy();
    if (name == "config_req_btn") OnClickButtonConfigReq();
  }
  void OnFeedbackInfoReady() override { ++feedback_ready; }
  int ShowTinyBox(const TinyBoxRequest& request) override {
    boxes.push_back(std::string(request.card));
    contents.push_back(request.content);
    return answer;
  }
  void Exec() override {}
  std::string_view Name() const override { return "ProbeWindow"; }
  void PostInstallCtrl(const InstallNotice&) override {}
  void PostAppInstallCtrl(const AppInstallNotice&) override {}
  void OnInstallCtrl(const InstallNotice&) override {}
  void OnAppInstallCtrl(const AppInstallNotice&) override {}

  bool Make() {
    platform::ui::CreateOptions options;
    options.archive = platform::ui::skin_test::EmbeddedArchive();
    std::string error;
    const bool made = Create(options, &error);
    EXPECT_TRUE(made) << error;
    return made;
  }

  bool close_btn_visible() const { return close_btn && close_btn->visible() && close_btn->enabled(); }

  int answer = kMessageBoxCancel;
  std::vector<std::string> boxes;
  std::vector<std::u16string> contents;
  int feedback_ready = 0;
};

KovoGroupCfg Fetched() {
  KovoGroupCfg cfg;
  cfg.kovo_number = "123456789";
  cfg.kovo_group_link = "https://group.test/join";
  return cfg;
}

class InstallUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteMachineJson({{"shell_open", testing_support::TestChildPath().string()}});
    // Run as root, the opener starts for the login user: root itself here,
    // as in root's own session.
    ::setenv("SUDO_UID", std::to_string(::geteuid()).c_str(), 1);
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("install_ui_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.control_flags.bits = 0;
    config.install_config.display_name = "";
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }
  void TearDown() override { install_thread::JoinAll(); }

  std::shared_ptr<ProbeWindow> MakeWindow(InstallUI::GroupFetch fetch = [](const std::string&) { return Fetched(); }) {
    auto window = std::make_shared<ProbeWindow>(std::move(fetch));
    window->Make();
    return window;
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  size_t Clicks() { return nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_clck").size(); }

  testing_support::ScopedRoot root_;
  HeadlessRuntime runtime_;
};

TEST_F(InstallUiTest, CloseWhileLockedIsIgnoredButExitStillEndsTheRun) {
  auto window = MakeWindow();
  window->ShowWindow(platform::ui::ShowCommand::kShow);
  window->LockClose(true);
  EXPECT_FALSE(window->close_btn_visible());
  window->Close(1);
  window->OnCloseRequest();  // Alt+F4 as well
  runtime_.RunPending();
  EXPECT_TRUE(window->IsAlive());
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_EQ(Clicks(), 0u);

  // The run ends while the close is still locked: the window goes anyway.
  runtime_.WhenIdle([&] { window->Exit(); });
  EXPECT_EQ(window->ShowModal(), 1);
  EXPECT_FALSE(window->IsAlive());
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_EQ(Clicks(), 0u);
}

TEST_F(InstallUiTest, CloseWhileExitingAsksNothing) {
  auto window = MakeWindow();
  window->answer = kMessageBoxConfirm;
  runtime_.WhenIdle([&] {
    window->Exit();
    window->Close(1);  // the user's close arrives behind Exit's own
  });
  EXPECT_EQ(window->ShowModal(), 1);
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_EQ(Clicks(), 0u);
}

TEST_F(InstallUiTest, FailSafeTimerUnlocksOnceAfterTwentySecondsPerComponent) {
  auto window = std::make_shared<ProbeWindow>([](const std::string&) { return Fetched(); });
  window->SetJob(std::make_shared<install_test::ScriptJob>(
      window, [](install_test::ScriptJob&) { return kInstSuccess; }, 3));
  ASSERT_TRUE(window->Make());
  window->LockClose(true);
  runtime_.Advance(59999ms);
  EXPECT_TRUE(window->close_locked());
  runtime_.Advance(1ms);
  EXPECT_FALSE(window->close_locked());
  EXPECT_TRUE(window->close_btn_visible());

  // A later lock starts no second timer.
  window->LockClose(true);
  runtime_.Advance(600000ms);
  EXPECT_TRUE(window->close_locked());
  window->LockClose(false);
  EXPECT_TRUE(window->close_btn_visible());
  EXPECT_FALSE(window->close_locked());
}

TEST_F(InstallUiTest, QuitAsksAndUninstallsAFreshEngineOnlyWithBitThree) {
  const struct {
    const char* name;
    int answer;
    bool bit3;
    bool closes;
  } cases[] = {
      {"cancelled", kMessageBoxCancel, true, false},
      {"confirmed, bit 3 clear", kMessageBoxConfirm, false, true},
      {"confirmed, bit 3 set, uninstalls", kMessageBoxConfirm, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    GlobalConfig::GetInstance().control_flags.Set(ControlFlags::kUninstallOnCancel, c.bit3);
    GlobalConfig::GetInstance().install_config.display_name = "Game";
    auto window = MakeWindow();
    window->answer = c.answer;
    window->ShowWindow(platform::ui::ShowCommand::kShow);
    ASSERT_TRUE(runtime_.Click(*window, "close_btn"));
    runtime_.RunPending();
    EXPECT_EQ(window->boxes, std::vector<std::string>{"quit_install_card"});
    // Without bit 2 the box names the product family, not the app.
    EXPECT_EQ(window->contents.at(0), u"确定要退出安装岚舟拾贝匣程序吗？");
    const auto clicks = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_clck");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].params.at("element_id"), "close_btn");
    EXPECT_EQ(clicks[0].params.at("card_id"), "install_start_card");
    EXPECT_EQ(window->IsAlive(), !c.closes);
    EXPECT_EQ(window->exiting(), c.closes);
  }
  // The log runs once per process: only the last case may have uninstalled.
  const std::string log = Log();
  const size_t at = log.find("on close. try do uninstall");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("on close. try do uninstall", at + 1), std::string::npos) << log;
  EXPECT_NE(log.find("uninstaller not exist.", at), std::string::npos) << log;
}

TEST_F(InstallUiTest, ExitFromAnotherThreadWorksTheWindowOnItsOwnThread) {
  auto window = MakeWindow();
  window->ShowWindow(platform::ui::ShowCommand::kShow);
  std::thread ipc;
  runtime_.WhenIdle([&] { ipc = std::thread([&] { window->Exit(); }); });
  EXPECT_EQ(window->ShowModal(), 1);
  ipc.join();
  EXPECT_FALSE(window->IsAlive());
  // The start card's elements are reported hidden as the window goes.
  const auto ends = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_imp_end");
  ASSERT_FALSE(ends.empty());
  for (const auto& end : ends) EXPECT_EQ(end.params.at("card_id"), "install_start_card");
}

TEST_F(InstallUiTest, PageLinksReachTheDesktopOpener) {
  const struct {
    const char* control;
    const char* element;
    const char* url;
  } cases[] = {
      {"agreement_label", "terms_label", "https://rules.corvane.com/rule/preview/10052"},
      {"policy_label", "terms_label", "https://privacy.corvane.com/document/preview/10053"},
      {"config_req_btn", "config_req_btn", "https://nuvarel.corvane.com/faq/368"},
  };
  auto window = MakeWindow();
  window->ShowWindow(platform::ui::ShowCommand::kShow);
  const auto report = root_.path() / "test_child_report.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    std::filesystem::remove(report);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    ASSERT_TRUE(runtime_.Click(*window, c.control));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto json = nlohmann::json::parse(testing_support::ReadHostFile(report), nullptr, false);
    ASSERT_TRUE(json.is_object());
    const auto argv = json["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], c.url);
    const auto clicks = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_clck");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].params.at("element_id"), c.element);
  }
}

TEST_F(InstallUiTest, SupportGroupIsAppliedOnTheWindowThread) {
  auto window = MakeWindow();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (window->feedback_ready == 0 && std::chrono::steady_clock::now() < deadline) {
    runtime_.RunUntil([&] { return window->feedback_ready > 0; });
  }
  EXPECT_EQ(window->feedback_ready, 1);
  EXPECT_EQ(window->kovo_group_cfg().kovo_number, "123456789");
  EXPECT_EQ(window->kovo_group_cfg().kovo_group_link, "https://group.test/join");
}

TEST_F(InstallUiTest, SupportGroupArrivingAfterTheWindowClosedIsDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> asked;
  auto window = MakeWindow([&, released](const std::string&) {
    asked.set_value();
    released.wait();
    return Fetched();
  });
  asked.get_future().wait();
  runtime_.WhenIdle([&] { window->Exit(); });
  window->ShowModal();
  ASSERT_FALSE(window->IsAlive());
  release.set_value();
  window.reset();  // joins the fetch thread; its post found no window
  EXPECT_EQ(runtime_.RunPending(), 0);
}

// A window that goes away ends its support-group request on a web API that
// takes the connection and never answers, instead of waiting out its time.
TEST_F(InstallUiTest, AWindowThatGoesEndsItsSupportGroupRequest) {
  http_peers::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  testing_support::ScopedDeployment deployment(
      root_.path() / "silent.json",
      {{"web_api", {{"production_host", silent.HostPort()}, {"test_host", silent.HostPort()}}}});
  auto window = MakeWindow(&FetchKovoGroupCfg);
  ASSERT_TRUE(silent.WaitForAccepted(1, 60s));
  runtime_.WhenIdle([&] { window->Exit(); });
  window->ShowModal();
  window.reset();  // joins the fetch thread
  const std::string log = Log();
  // Aborted (42), not timed out (28).
  EXPECT_NE(log.find("[FetchWukRecall]: curl request fail, error_code: 42, http_code: 0"), std::string::npos) << log;
}

// A window whose making lets a stop in, as the signal watcher's Exit may
// come while the main thread makes the window: the skin's name is read in
// Create before the window has a handle, and that read starts the Exit.
class MadeWhileStoppedWindow : public ProbeWindow {
 public:
  using ProbeWindow::ProbeWindow;
  ~MadeWhileStoppedWindow() override {
    if (exit_thread.joinable()) exit_thread.join();
  }
  std::string SkinFile() const override {
    if (!exit_thread.joinable()) exit_thread = std::thread([self = self_] { self->Exit(); });
    return ProbeWindow::SkinFile();
  }
  mutable std::thread exit_thread;

 private:
  MadeWhileStoppedWindow* self_ = this;
};

// Holds a hive's write lock while it lives: another writer waits (its busy
// timeout).
class HiveWriteLock {
 public:
  explicit HiveWriteLock(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 30000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HiveWriteLock() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A stop from another thread while the window is being made is never lost:
// either the run sees it once the window is made (and shows nothing), or it
// closes the window. Exit's first change to the user's registry (its
// auto-start entry) waits while the test holds the hive's write lock, so
// that the Exit stays under way until the window is made and checked.
TEST_F(InstallUiTest, AnExitWhileTheWindowIsMadeIsNeverLost) {
  ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                   u"NuvarelInstaller", u"x"));
  HiveWriteLock lock(platform::registry::HiveFile(platform::registry::Root::kCurrentUser));
  ASSERT_TRUE(lock.held());
  auto window = std::make_shared<MadeWhileStoppedWindow>([](const std::string&) { return Fetched(); });
  ASSERT_TRUE(window->Make());
  // As the install window's Exec: a run already exiting shows nothing.
  const bool stopped = window->exiting();
  lock.Release();
  if (!stopped) {
    // The loop runs until the stop closes the window; should the stop be
    // lost, the loop is ended after a generous bound.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::thread guard([&] {
      std::unique_lock guard_lock(mutex);
      if (!changed.wait_for(guard_lock, 60s, [&] { return ended; })) runtime_.PostQuit();
    });
    window->ShowWindow(platform::ui::ShowCommand::kShow);
    window->ShowModal();
    {
      std::lock_guard guard_lock(mutex);
      ended = true;
    }
    changed.notify_all();
    guard.join();
    EXPECT_FALSE(window->IsAlive()) << "the stop was lost: the window stayed";
  }
  window->exit_thread.join();
  EXPECT_TRUE(window->exiting());
}

TEST(FormatByteSize, PicksTheLargestUnitThatFits) {
  const struct {
    uint64_t bytes;
    const char16_t* text;
  } cases[] = {
      {0, u"0.00 B"},           {512, u"512.00 B"},       {1023, u"1023.00 B"},
      {1024, u"1.00 KB"},       {1536, u"1.50 KB"},       {1048576, u"1.00 MB"},
      {1ull << 30, u"1.00 GB"}, {3ull << 29, u"1.50 GB"}, {1ull << 40, u"1.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(IsEnvCheckSupported, InstalledEngineNeedsVersion3_0_91) {
  const struct {
    bool installed;
    const char16_t* version;
    bool supported;
  } cases[] = {
      {false, u"1.0.0.0", true},
      {true, u"3.0.90.9", false},
      {true, u"3.0.91.0", true},
      {true, u"3.1.0.0", true},
      // A shorter version has 0 for its missing parts: 3.0 is 3.0.0.0.
      {true, u"3.0", false},
      {true, u"3", false},
      {true, u"", false},
      {true, u"3.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsEnvCheckSupportedFor(c.installed, c.version), c.supported) << base::WideToUtf8(c.version);
}

TEST(ReportInfoFlags, WrittenAsJsonBooleans) {
  nlohmann::json j;
  to_json(j, ReportInfoFlags{true, false, true});
  EXPECT_EQ(j, (nlohmann::json{{"is_show_progress", true}, {"is_relate_engine", false}, {"is_request_envtest", true}}));
}

}  // namespace
