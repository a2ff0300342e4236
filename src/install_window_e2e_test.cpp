// The installer with its window, end to end: the built program on a private
// X server against the fake backend, driven through the pointer as a user
// drives it (windowed_install_fixture.h). Each run saves a screenshot of
// every card and box it passes and checks the events the collector got from
// it, in the order they were raised.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "platform/files/fs.h"
#include "src/windowed_install_fixture.h"
#include "testing/http_peers/silent_server.h"
#include "testing/silent_resolver.h"
#include "testing/wait_until.h"

namespace {

using windowed_install::kDeadline;
using windowed_install::kInstallWindow;
using windowed_install::kMessageBox;
using windowed_install::Param;
using windowed_install::WindowedInstallTest;
namespace fs = std::filesystem;

class InstallWindowEndToEnd : public WindowedInstallTest {
 protected:
  // Downloads stop after the first bytes of each response until
  // ReleaseDownloads: the window stays on its progress page meanwhile.
  void HoldDownloads() {
    range_server::Faults faults;
    faults.stall_after_bytes = 64 << 10;
    backend_->downloads().SetFaults(faults);
  }
  // Waits until the progress bar has moved (the download has begun).
  void WaitForProgress(int pid) {
    EXPECT_TRUE(screen_->WaitFor(
        kInstallWindow, pid,
        [](const auto& w) {
          const auto* bar = w.Find("installing_progress");
          return bar && bar->value.value_or(0) > 0;
        },
        windowed_install::kDeadline))
        << Describe(pid);
  }
  void ReleaseDownloads() {
    backend_->downloads().SetFaults({});
    backend_->downloads().ReleaseStalls();
  }
  // The backend's settings with both web-API hosts at `api` instead, for
  // the installers started from now on.
  void UseWebApi(const http_peers::SilentServer& api) {
    nlohmann::json deployment = nlohmann::json::parse(testing_support::ReadHostFile(backend_->deployment_file()));
    deployment["web_api"]["production_host"] = api.HostPort();
    deployment["web_api"]["test_host"] = api.HostPort();
    const fs::path file = root_.path() / "silent_api.json";
    std::ofstream(file) << deployment.dump(2);
    ::setenv("NUVAREL_DEPLOYMENT", file.c_str(), 1);
  }
  fake_backend::Options Padded() {
    fake_backend::Options options;
    options.pad_bytes = 1 << 20;
    options.store = true;
    return options;
  }
  void ExpectRunEvents(const std::vector<fake_collector::ReceivedEvent>& run, const std::vector<std::string>& wanted) {
    std::string missing;
    const auto names = Names(run);
    std::string all;
    for (const auto& n : names) all += "\n  " + n;
    EXPECT_TRUE(InOrder(names, wanted, &missing)) << "missing in order: " << missing << "\nevents:" << all;
  }
  static fs::path InstalledClient(const fs::path& install_folder) {
    return install_folder / "Application" / "3.1.0.0" / "NuvarelStore.exe";
  }
};

// A user's fresh install: the start page, the terms ticked, install, the
// progress page, and the hand-over to the client.
TEST_F(InstallWindowEndToEnd, FreshInstallFromTheStartPageToTheClient) {
  StartBackend(Padded());
  HoldDownloads();
  const int pid = StartInstaller({"--mode=0"});
  const auto start = WaitForControl(pid, kInstallWindow, "install_btn");
  ASSERT_TRUE(start.Shows("install_btn") && start.Shows("authorize_option"));
  EXPECT_FALSE(start.Shows("installing_card"));
  Shot(pid, kInstallWindow, "install_start_card");
  // The install button waits for the terms.
  EXPECT_FALSE(start.Find("install_btn")->enabled);
  EXPECT_EQ(start.Find("authorize_option")->selected, std::optional<bool>(false));
  Click(pid, kInstallWindow, "authorize_option");
  Click(pid, kInstallWindow, "install_btn");

  const auto installing = WaitForControl(pid, kInstallWindow, "installing_card");
  EXPECT_FALSE(installing.Shows("install_btn"));
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000));
  WaitForProgress(pid);
  Shot(pid, kInstallWindow, "installing_card");
  ReleaseDownloads();

  EXPECT_EQ(WaitForExit(pid), 0u) << Log();
  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, windowed_install::kDeadline));
  EXPECT_TRUE(fs::is_regular_file(InstalledClient(root_.drive_c() / "Program Files" / "Corvane" / "Nuvarel")));
  // The client was handed the run: started once, with the activation command.
  const auto starts = testing_support::WaitForFakeClientStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("nuvarel://client/windowActive?"), std::string::npos) << starts[0];

  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ExpectRunEvents(runs[0],
                  {"dt_imp:install_start_card/install_btn", "dt_pgin:install_start_card",
                   "dt_clck:install_start_card/authorize_option", "dt_imp:installing_card/close_btn",
                   "dt_clck:install_start_card/install_btn", "installer_download_start", "installer_download_complete",
                   "installer_install_start", "installer_install_complete", "installer_launch_store"});
}

// The custom-install card: another folder through the folder chooser, on a
// second drive; the engine lands there.
TEST_F(InstallWindowEndToEnd, CustomInstallIntoAnotherFolder) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  fs::create_directories(root_.path() / "drive_d" / "Games");
  WriteMachine({{"drives",
                 {{"D",
                   {{"type", "fixed"},
                    {"file_system", "NTFS"},
                    {"disk", 1},
                    {"ssd", true},
                    {"free_bytes", 100 * kGiB},
                    {"total_bytes", 500 * kGiB}}}}}});
  StartBackend();
  const int pid = StartInstaller({"--mode=0"});
  WaitForControl(pid, kInstallWindow, "expand_btn");
  Shot(pid, kInstallWindow, "install_start_card");
  Click(pid, kInstallWindow, "expand_btn");
  const auto custom = WaitForControl(pid, kInstallWindow, "browse_btn");
  EXPECT_EQ(custom.client.height(), 596);
  Shot(pid, kInstallWindow, "custom_install_card");

  Click(pid, kInstallWindow, "browse_btn");
  PickFolder(pid, root_.path() / "drive_d" / "Games");
  const auto chosen = screen_->WaitFor(
      kInstallWindow, pid,
      [](const auto& w) {
        return w.Find("install_path_edit") && w.TextOf("install_path_edit") == "D:\\Games\\Nuvarel";
      },
      windowed_install::kDeadline);
  ASSERT_TRUE(chosen) << Describe(pid);
  EXPECT_EQ(chosen->TextOf("disk_label"), "SSD");
  Shot(pid, kInstallWindow, "custom_install_card-folder_chosen");

  if (const auto* button = chosen->Find("install_btn"); !button || !button->enabled)
    Click(pid, kInstallWindow, "authorize_option");
  Click(pid, kInstallWindow, "install_btn");
  EXPECT_EQ(WaitForExit(pid), 0u) << Log();
  EXPECT_TRUE(fs::is_regular_file(InstalledClient(root_.path() / "drive_d" / "Games" / "Nuvarel")));
  EXPECT_FALSE(fs::exists(root_.drive_c() / "Program Files" / "Corvane" / "Nuvarel" / "Application"));

  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ExpectRunEvents(runs[0], {"dt_clck:install_start_card/expand_btn", "dt_clck:custom_install_card/browse_btn",
                            "dt_clck:install_start_card/install_btn", "installer_install_complete"});
}

// The folder picked on the custom-install card, with a newer installer on
// offer: the run hands over to it, and the newer installer installs into
// the picked folder, not into the default one.
TEST_F(InstallWindowEndToEnd, APickedFolderIsWhereTheNewerInstallerInstalls) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  fs::create_directories(root_.path() / "drive_d" / "Games");
  WriteMachine({{"drives",
                 {{"D",
                   {{"type", "fixed"},
                    {"file_system", "NTFS"},
                    {"disk", 1},
                    {"ssd", true},
                    {"free_bytes", 100 * kGiB},
                    {"total_bytes", 500 * kGiB}}}}}});
  // The newer installer is this program's test build, whose window may take
  // long to show on a busy machine: the hand-over waits for its signal.
  ::setenv("NUVAREL_TEST_HANDOVER_WAIT_MS", "120000", 1);
  StartBackend();
  backend_->OfferNewerInstaller(testing_support::InstallerTestBuildPath());
  const int pid = StartInstaller({"--mode=0"}, testing_support::InstallerTestBuildPath());
  Click(pid, kInstallWindow, "expand_btn");
  Click(pid, kInstallWindow, "browse_btn");
  PickFolder(pid, root_.path() / "drive_d" / "Games");
  const auto chosen = screen_->WaitFor(
      kInstallWindow, pid,
      [](const auto& w) {
        return w.Find("install_path_edit") && w.TextOf("install_path_edit") == "D:\\Games\\Nuvarel";
      },
      windowed_install::kDeadline);
  ASSERT_TRUE(chosen) << Describe(pid);
  if (const auto* button = chosen->Find("install_btn"); !button || !button->enabled)
    Click(pid, kInstallWindow, "authorize_option");
  Click(pid, kInstallWindow, "install_btn");
  EXPECT_EQ(WaitForExit(pid), 106u) << Log();
  ::unsetenv("NUVAREL_TEST_HANDOVER_WAIT_MS");

  // The newer installer goes on after its parent: its end is waited for by
  // its pid.
  std::string log = Log();
  const std::string started = "child installer started, pid ";
  const size_t at = log.find(started);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t from = at + started.size();
  const auto child_pid = static_cast<uint32_t>(std::stoul(log.substr(from, log.find('\n', from) - from)));
  // It is no child of the test's, so its exit code cannot be had: its own
  // last line says how it ended.
  if (auto child = platform::process::Process::Open(child_pid)) {
    ASSERT_EQ(child->Wait(std::chrono::minutes(5)), platform::process::WaitResult::kExited) << Log();
  }
  const std::string ended = fmt::format("[{0}.{0}][StopInstallTask]: install_task exit, success", child_pid);
  EXPECT_NE(Log().find(ended), std::string::npos) << Log();
  EXPECT_TRUE(fs::is_regular_file(InstalledClient(root_.path() / "drive_d" / "Games" / "Nuvarel"))) << Log();
  EXPECT_FALSE(fs::exists(root_.drive_c() / "Program Files" / "Corvane" / "Nuvarel" / "Application")) << Log();
}

// A download that fails its check (the archive is not what the component
// list says) on a fresh engine whose run asked for the roll-back: the red
// failure text, the roll-back box, and out. (A server that refuses every
// download fails the same way, after the download stage's 15 tries 2 s
// apart: too slow for a test.)
TEST_F(InstallWindowEndToEnd, FailedDownloadShowsTheRollBackBox) {
  fake_backend::Options options;
  options.wrong_md5 = "client";
  StartBackend(options);
  const int pid = StartInstaller({"--mode=1", R"(--from-source={"ctrl_code":8})"});
  WaitForControl(pid, kInstallWindow, "installing_card");
  Shot(pid, kInstallWindow, "installing_card");

  const auto box = WaitForControl(pid, kMessageBox, "confirm_btn", true);
  EXPECT_EQ(box.TextOf("title_label"), "岚舟拾贝匣安装失败");
  EXPECT_EQ(box.TextOf("content_label"), "请重新安装");
  EXPECT_EQ(box.TextOf("confirm_btn"), "取消安装");
  EXPECT_FALSE(box.Shows("cancel_btn"));
  const auto window = screen_->Find(kInstallWindow, pid);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->TextOf("installing_precent_label"), "安装失败，请重试[7]");
  Shot(pid, kInstallWindow, "install_failed_card");
  Click(pid, kMessageBox, "confirm_btn");

  const auto code = WaitForExit(pid);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);  // the archive's check failed
  // The roll-back ran (nothing was installed, so there is no uninstaller).
  EXPECT_NE(Log().find("[Uninstall]: uninstaller not exist."), std::string::npos);
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ExpectRunEvents(runs[0], {"installer_download_start", "dt_error", "dt_imp:install_failed_card/confirm_btn",
                            "dt_clck:install_failed_card/confirm_btn"});
}

// The user closes the window while it downloads and confirms the quit box:
// the job stops, nothing is installed, the client is not started.
TEST_F(InstallWindowEndToEnd, QuittingMidDownloadAsksAndStops) {
  StartBackend(Padded());
  HoldDownloads();
  const int pid = StartInstaller({"--mode=1"});
  WaitForControl(pid, kInstallWindow, "installing_card");
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000));
  Shot(pid, kInstallWindow, "installing_card");
  Click(pid, kInstallWindow, "close_btn");

  const auto box = WaitForControl(pid, kMessageBox, "confirm_btn", true);
  EXPECT_EQ(box.TextOf("title_label"), "退出安装");
  EXPECT_EQ(box.TextOf("confirm_btn"), "退出");
  EXPECT_EQ(box.TextOf("cancel_btn"), "取消");
  Shot(pid, kInstallWindow, "quit_install_card");
  Click(pid, kMessageBox, "confirm_btn");

  const auto code = WaitForExit(pid);
  ReleaseDownloads();
  ASSERT_TRUE(code) << Log();
  EXPECT_EQ(*code, 102u);  // cancelled by the user
  EXPECT_NE(Log().find("[NotifyCancel]: NotifyCancel"), std::string::npos);
  EXPECT_FALSE(fs::exists(InstalledClient(root_.drive_c() / "Program Files" / "Corvane" / "Nuvarel")));
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ExpectRunEvents(runs[0], {"installer_download_start", "dt_clck:installing_card/close_btn",
                            "dt_imp:quit_install_card/confirm_btn", "dt_clck:quit_install_card/confirm_btn"});
}

// SIGTERM or SIGHUP while the window downloads (a logout): the window goes
// without a quit box, the job stops, and the run ends as cancelled with its
// whole shutdown.
class InstallWindowSignal : public InstallWindowEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(InstallWindowSignal, ClosesTheWindowAndStopsTheRun) {
  const int sig = GetParam();
  StartBackend(Padded());
  HoldDownloads();
  const int pid = StartInstaller({"--mode=1"});
  WaitForControl(pid, kInstallWindow, "installing_card");
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000));
  // A second signal (an impatient service manager) changes nothing.
  ASSERT_EQ(::kill(pid, sig), 0);
  ASSERT_EQ(::kill(pid, sig), 0);

  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed after the signal";
  const auto code = WaitForExit(pid);
  ReleaseDownloads();
  ASSERT_TRUE(code) << "the run did not end after the signal\n" << Log();
  EXPECT_EQ(*code, 102u) << Log();  // stopped
  const std::string log = Log();
  EXPECT_NE(log.find("signal " + std::to_string(sig) + " received: the run stops"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(InstalledClient(root_.drive_c() / "Program Files" / "Corvane" / "Nuvarel")));
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
}

// The signal comes while the quit box waits for the user's answer: the box
// and the window go, and the run ends stopped.
TEST_F(InstallWindowEndToEnd, ATermSignalWhileTheQuitBoxWaitsStopsTheRun) {
  StartBackend(Padded());
  HoldDownloads();
  const int pid = StartInstaller({"--mode=1"});
  WaitForControl(pid, kInstallWindow, "installing_card");
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000));
  Click(pid, kInstallWindow, "close_btn");
  WaitForControl(pid, kMessageBox, "confirm_btn", true);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);

  EXPECT_TRUE(screen_->WaitUntilGone(kMessageBox, pid, kDeadline)) << "the quit box stayed after the signal";
  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed after the signal";
  const auto code = WaitForExit(pid);
  ReleaseDownloads();
  ASSERT_TRUE(code) << "the run did not end after the signal\n" << Log();
  EXPECT_EQ(*code, 102u) << Log();
  EXPECT_NE(Log().find("log end"), std::string::npos) << Log();
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
}

// Once the start page shows, nothing is installed yet: a stop signal there
// ends the run as stopped (102), while the user's own quit from the page,
// confirmed in its box, is the user's choice and ends it with 0. Either way
// the run goes through its whole shutdown.
TEST_F(InstallWindowEndToEnd, OnTheStartPageASignalEndsTheRunStoppedAndTheUsersQuitWithZero) {
  StartBackend();
  const struct {
    const char* name;
    bool signal;
    uint32_t code;
  } cases[] = {{"a stop signal", true, 102u}, {"the user's quit", false, 0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t earlier = Log().size();  // the log of the case before
    const int pid = StartInstaller({"--mode=0"});
    WaitForControl(pid, kInstallWindow, "install_btn");
    if (c.signal) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      Click(pid, kInstallWindow, "close_btn");
      Click(pid, kMessageBox, "confirm_btn");
    }
    EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed";
    const auto code = WaitForExit(pid);
    ASSERT_TRUE(code) << "the run did not end\n" << Log();
    const std::string log = Log().substr(earlier);
    EXPECT_EQ(*code, c.code) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
    EXPECT_TRUE(backend_->downloads().requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(TermAndHangUp, InstallWindowSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "HangUp");
                         });

// SIGTERM during start-up, before there is a front end (the app's details
// are being asked for from a web API that never answers): the signal ends
// start-up's requests at once, then waits for the front end, and the run
// ends stopped, with a window or without, and never shows its start page.
// The fallback transport's request would wait ten minutes (the test build's
// bound), far past the deadline: only the signal can end it in time.
class InstallWindowStartUpSignal : public InstallWindowEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(InstallWindowStartUpSignal, EndsTheRunStopped) {
  StartBackend();
  http_peers::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  UseWebApi(silent);

  ::setenv("NUVAREL_TEST_APP_INFO_FALLBACK_MS", "600000", 1);
  const int pid =
      StartInstaller({GetParam(), R"(--from-source={"app_id":"com.tide"})"}, testing_support::InstallerTestBuildPath());
  ::unsetenv("NUVAREL_TEST_APP_INFO_FALLBACK_MS");
  ASSERT_TRUE(testing_support::WaitUntil(
      [] { return Log().find("[RequestAppInfo]: curl post error") != std::string::npos; }, kDeadline))
      << Log();
  // libcurl's connection, then the fallback's: the signal comes while the
  // fallback waits for its answer.
  ASSERT_TRUE(silent.WaitForAccepted(2, kDeadline)) << Log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);

  const auto code = WaitForExit(pid, std::chrono::minutes(2));
  ASSERT_TRUE(code) << "the signal did not end start-up's requests\n" << Log();
  EXPECT_EQ(*code, 102u) << Log();  // stopped
  const std::string log = Log();
  EXPECT_NE(log.find("signal 15 received: the run stops"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_EQ(log.find("disable self update"), std::string::npos) << "the start page was shown\n" << log;
  EXPECT_TRUE(backend_->downloads().requests().empty()) << log;
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
}

INSTANTIATE_TEST_SUITE_P(WindowAndSilent, InstallWindowStartUpSignal, ::testing::Values("--mode=1", "--mode=2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Window" : "Silent");
                         });

// The user quits while the web API accepts connections and never answers:
// the app's details are being asked for again over the fallback transport,
// which hangs in its TLS hand-shake, and the job's own request hangs too.
// The window and the box leave the screen at once, every request is cut,
// and the run ends as cancelled.
TEST_F(InstallWindowEndToEnd, QuittingWhileTheWebApiHangsEndsAtOnce) {
  StartBackend();
  http_peers::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  UseWebApi(silent);

  // The folder is given, so start-up asks nothing: the window's own thread
  // asks for the app's details.
  const int pid =
      StartInstaller({"--mode=1", R"(--from-source={"app_id":"com.tide"})", R"(--install-directory=C:\Games\Nuvarel)"});
  WaitForControl(pid, kInstallWindow, "installing_card");
  // The libcurl post of the app's details has given up: the fallback's is
  // under way.
  ASSERT_TRUE(testing_support::WaitUntil(
      [] { return Log().find("[RequestAppInfo]: curl post error") != std::string::npos; }, kDeadline))
      << Log();
  Click(pid, kInstallWindow, "close_btn");
  WaitForControl(pid, kMessageBox, "confirm_btn", true);
  Shot(pid, kInstallWindow, "quit_install_card");
  Click(pid, kMessageBox, "confirm_btn");

  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed after the quit";
  EXPECT_TRUE(screen_->WaitUntilGone(kMessageBox, pid, kDeadline)) << "the quit box stayed after the quit";
  const auto code = WaitForExit(pid);
  ASSERT_TRUE(code) << "the run did not end after the quit\n" << Log();
  EXPECT_EQ(*code, 102u) << Log();  // cancelled by the user
  EXPECT_GE(silent.accepted(), 2u);
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
}

// The web API named by a host name that the machine's name server never
// answers for: the window's fetch of the support group waits for the
// address when the user quits on the start page. The window goes, and so
// does the process, at once: the fetch's wait ends with the window, it does
// not run out the resolver's time-outs (150 s) in a hidden process.
TEST_F(InstallWindowEndToEnd, QuittingOnTheStartPageWhileTheWebApisNameHangsEndsAtOnce) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  StartBackend();
  nlohmann::json deployment = nlohmann::json::parse(testing_support::ReadHostFile(backend_->deployment_file()));
  for (const char* which : {"production_host", "test_host"}) deployment["web_api"][which] = "api.nuvarel.corvane.com";
  const fs::path file = root_.path() / "unresolved_api.json";
  std::ofstream(file) << deployment.dump(2);
  ::setenv("NUVAREL_DEPLOYMENT", file.c_str(), 1);

  const int pid = StartInstaller({"--mode=0"});
  WaitForControl(pid, kInstallWindow, "install_btn");
  ASSERT_TRUE(resolver->WaitForQuery(kDeadline)) << "the window looked nothing up\n" << Log();
  Click(pid, kInstallWindow, "close_btn");
  Click(pid, kMessageBox, "confirm_btn");

  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed after the quit";
  const auto code = WaitForExit(pid, std::chrono::seconds(60));
  ASSERT_TRUE(code) << "the process stayed after its window, waiting for the web API's address\n" << Log();
  EXPECT_NE(Log().find("log end"), std::string::npos) << Log();
  EXPECT_TRUE(testing_support::FakeClientStarts().empty());
}

// A second installer while the first downloads: the first's window comes
// to the front, the second says so in its box and leaves.
TEST_F(InstallWindowEndToEnd, SecondInstallerRaisesTheFirstAndLeaves) {
  StartBackend(Padded());
  HoldDownloads();
  const int first = StartInstaller({"--mode=1"});
  const auto window = WaitForControl(first, kInstallWindow, "installing_card");
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000));
  // Another program's window over the installer's.
  const unsigned long other = screen_->Cover(window.frame);
  ASSERT_NE(other, 0u);
  ASSERT_LT(screen_->Stacking(window.xid), screen_->Stacking(other));

  const int second = StartInstaller({"--mode=1"});
  const auto box = WaitForControl(second, kMessageBox, "confirm_btn", true);
  EXPECT_EQ(box.TextOf("title_label"), "下载提示");
  EXPECT_EQ(box.TextOf("content_label"), "检测到有另一安装进程运行中。");
  Shot(second, kMessageBox, "existing_install_card");
  Click(second, kMessageBox, "confirm_btn");
  EXPECT_EQ(WaitForExit(second), 0u);
  // Then the first window came to the front, over the other program's.
  EXPECT_TRUE(window_driver::WaitUntil([&] { return screen_->Stacking(window.xid) > screen_->Stacking(other); },
                                       windowed_install::kDeadline));
  Shot(first, kInstallWindow, "installing_card-raised");

  ReleaseDownloads();
  EXPECT_EQ(WaitForExit(first), 0u);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  ExpectRunEvents(
      runs[1], {"dt_imp:existing_install_card/confirm_btn", "dt_clck:existing_install_card/confirm_btn", "dt_error"});
}

}  // namespace
