// Every stop ends every modal loop of the installer with its window, end to
// end on a private X server (windowed_install_fixture.h), whatever its source
// (a stop signal, a log-out's hang-up, the SDK's stop over IPC): the
// desktop's folder chooser, the second installer's box at start-up, and a
// box that the stopping job's last notice would open after the stop. Each
// run goes through its whole shutdown (the firewall rule removed, the log
// ended) and ends with the code its source gives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "common/base/firewall.h"
#include "common/base/named_mutex.h"
#include "common/base/process_security.h"
#include "src/stop_sources_fixture.h"
#include "src/windowed_install_fixture.h"

namespace {

using windowed_install::kDeadline;
using windowed_install::kInstallWindow;
using windowed_install::kMessageBox;
using windowed_install::WindowedInstallTest;

// How long a wait may take to end after the run took its stop in: a stop
// ends each in well under a second, and a wait that the stop does not reach
// would go on for good. The room is for a loaded machine.
constexpr std::chrono::seconds kStopEnds{15};

class InstallWindowStopTest : public WindowedInstallTest {
 protected:
  // Whether the installer's firewall rule is in the root's firewall store.
  static bool FirewallRuleIsSet() {
    const auto rules = base::GetFirewallRules();
    return rules && base::FindFirewallRule(*rules, base::kInstallerFirewallRuleName).has_value();
  }
  // The run ended after the stop, with `code` and its whole shutdown.
  void ExpectStoppedRun(int pid, const stop_sources::Source& source, uint32_t code = 102) {
    const auto exit_code = WaitForExit(pid);
    ASSERT_TRUE(exit_code) << "the run did not end after the stop" << Describe(pid) << "\n" << Log();
    EXPECT_EQ(*exit_code, code) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find(stop_sources::LogLine(source)), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
    EXPECT_FALSE(FirewallRuleIsSet());
    EXPECT_TRUE(testing_support::FakeClientStarts().empty());
  }
};

std::string SourceName(const ::testing::TestParamInfo<stop_sources::Source>& info) { return info.param.name; }

class ChooserStopTest : public InstallWindowStopTest, public ::testing::WithParamInterface<stop_sources::Source> {};

// A stop while the user picks a folder in the desktop's chooser on the
// custom-install card: the chooser is cancelled and the window goes. The
// chooser runs its own loop on the window thread, which only the process
// stop ends. A signal ends the run as stopped (102); the SDK's stop on the
// start page, like the user's quit there, leaves its 0.
TEST_P(ChooserStopTest, TheStopCancelsTheFolderChooser) {
  const stop_sources::Source source = GetParam();
  StartBackend();
  const int pid = StartInstaller({"--mode=0"});
  Click(pid, kInstallWindow, "expand_btn");
  Click(pid, kInstallWindow, "browse_btn");
  ASSERT_TRUE(window_driver::WaitUntil([&] { return !screen_->DesktopDialogs(pid).empty(); }, kDeadline))
      << "the folder chooser did not open" << Describe(pid);
  EXPECT_TRUE(FirewallRuleIsSet());
  ASSERT_TRUE(stop_sources::Send(source, pid));

  // Once the run has taken the stop in, the chooser goes within moments; one
  // that stays waits for a user who never comes.
  ASSERT_TRUE(window_driver::WaitUntil([&] { return Log().find(stop_sources::LogLine(source)) != std::string::npos; },
                                       kDeadline))
      << "the run did not take the stop in\n"
      << Log();
  ASSERT_TRUE(window_driver::WaitUntil([&] { return screen_->DesktopDialogs(pid).empty(); }, kStopEnds))
      << "the folder chooser stayed after the stop" << Describe(pid);
  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed after the stop";
  ExpectStoppedRun(pid, source, source.signal == 0 ? 0u : 102u);
}

INSTANTIATE_TEST_SUITE_P(EverySource, ChooserStopTest,
                         ::testing::Values(stop_sources::kTerm, stop_sources::kHangUp, stop_sources::kSdkStop),
                         SourceName);

// SIGTERM or SIGHUP while a second installer's box says that another one
// runs (here the test holds the installer lock): the box goes and the second
// run ends stopped, before it had a front end to stop.
class SecondInstallerStopTest : public InstallWindowStopTest, public ::testing::WithParamInterface<int> {};

TEST_P(SecondInstallerStopTest, TheSignalClosesTheBoxOfAnotherInstaller) {
  const int sig = GetParam();
  StartBackend();
  const bool elevated = base::IsElevated();
  ASSERT_EQ(base::TryAcquireInstallerMutex(0, 0, elevated), base::NamedMutexResult::kAcquired);
  const int pid = StartInstaller({"--mode=1"});
  const auto box = WaitForControl(pid, kMessageBox, "confirm_btn", true);
  EXPECT_EQ(box.TextOf("content_label"), "检测到有另一安装进程运行中。");
  EXPECT_TRUE(FirewallRuleIsSet());
  ASSERT_EQ(::kill(pid, sig), 0);

  EXPECT_TRUE(screen_->WaitUntilGone(kMessageBox, pid, kDeadline)) << "the box stayed after the signal";
  ExpectStoppedRun(pid, sig == SIGTERM ? stop_sources::kTerm : stop_sources::kHangUp);
  EXPECT_TRUE(base::ReleaseInstallerMutex(0, 0, elevated));
}

INSTANTIATE_TEST_SUITE_P(TermAndHangUp, SecondInstallerStopTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "HangUp");
                         });

class DownloadStopTest : public InstallWindowStopTest, public ::testing::WithParamInterface<stop_sources::Source> {};

// A stop while a fresh engine downloads for a run that asked for the
// roll-back: the stopped job's "cancelled" notice arrives after the open
// boxes were closed, and its failure box would wait for an answer nobody
// gives. No box opens; the roll-back still runs and the run ends stopped.
TEST_P(DownloadStopTest, NoBoxOpensAfterTheStop) {
  const stop_sources::Source source = GetParam();
  fake_backend::Options options;
  options.pad_bytes = 1 << 20;
  StartBackend(options);
  range_server::Faults faults;
  faults.stall_after_bytes = 64 << 10;
  backend_->downloads().SetFaults(faults);
  const int pid = StartInstaller({"--mode=1", R"(--from-source={"ctrl_code":8})"});
  WaitForControl(pid, kInstallWindow, "installing_card");
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 30000));
  ASSERT_TRUE(stop_sources::Send(source, pid));

  EXPECT_TRUE(screen_->WaitUntilGone(kInstallWindow, pid, kDeadline)) << "the window stayed after the stop";
  ExpectStoppedRun(pid, source);
  backend_->downloads().SetFaults({});
  backend_->downloads().ReleaseStalls();
  const std::string log = Log();
  EXPECT_NE(log.find("box install_failed_card not shown: the run is exiting"), std::string::npos) << log;
  EXPECT_NE(log.find("[Uninstall]: uninstaller not exist."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(EverySource, DownloadStopTest, ::testing::Values(stop_sources::kTerm, stop_sources::kSdkStop),
                         SourceName);

// The old run's side of a self-update while the user looks at the quit box
// (the close button pressed while the run fetched the newer installer): the
// newer installer announcing itself is the old run's stop, which closes the
// box that waits for an answer (only the process stop reaches it), and the
// run ends handed over (106).
TEST_F(InstallWindowStopTest, ANewerInstallerTakingOverClosesTheQuitBox) {
  // The newer installer is this sanitized program's test build: on a busy
  // machine its window may take long to show, and the old run waits for it.
  ::setenv("NUVAREL_TEST_HANDOVER_WAIT_MS", "120000", 1);
  std::optional<platform::process::Process> newer;
  struct AtEnd {
    std::optional<platform::process::Process>& newer;
    ~AtEnd() {
      ::unsetenv("NUVAREL_TEST_HANDOVER_WAIT_MS");
      // It goes on with an install of its own, which is not this test's.
      if (newer) newer->Kill();
    }
  } at_end{newer};
  StartBackend();
  backend_->OfferNewerInstaller(testing_support::InstallerTestBuildPath());
  // The newer installer's download waits until the box is open.
  range_server::Faults faults;
  faults.stall_after_bytes = 64 << 10;
  backend_->downloads().SetFaults(faults);
  const int pid = StartInstaller({"--mode=1", "--pullup-type=0"}, testing_support::InstallerTestBuildPath());
  ASSERT_TRUE(backend_->downloads().WaitForStalled(1, 120000)) << "the newer installer was not fetched\n" << Log();
  Click(pid, kInstallWindow, "close_btn");
  WaitForControl(pid, kMessageBox, "confirm_btn", /*enabled=*/true);
  backend_->downloads().SetFaults({});
  backend_->downloads().ReleaseStalls();

  const std::string started = "child installer started, pid ";
  ASSERT_TRUE(window_driver::WaitUntil([&] { return Log().find(started) != std::string::npos; }, kDeadline)) << Log();
  const std::string log = Log();
  const size_t at = log.find(started) + started.size();
  newer = platform::process::Process::Open(static_cast<uint32_t>(std::stoul(log.substr(at, log.find('\n', at) - at))));
  ASSERT_TRUE(window_driver::WaitUntil(
      [&] { return Log().find("recieve child installer msg. delay exit") != std::string::npos; }, kDeadline))
      << "the newer installer did not announce itself\n"
      << Log();
  // The window's second before the stop, then the stop's moments.
  ASSERT_TRUE(screen_->WaitUntilGone(kMessageBox, pid, kStopEnds)) << "the quit box stayed after the hand-over";
  const auto code = WaitForExit(pid);
  ASSERT_TRUE(code) << "the run did not end" << Describe(pid) << "\n" << Log();
  EXPECT_EQ(*code, 106u) << Log();
}

}  // namespace
