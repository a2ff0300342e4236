// A setup program that outlives its run: a stop does not interrupt the
// client's setup program, so a run stopped while it runs (by the client's
// stop, the user's quit in the window, or SIGTERM to the installer alone,
// which the setup program does not get) ends without it, and the program
// goes on. A run started right after waits for that program before it
// installs anything, then installs: the two setup programs never run at
// the same time. End to end on a private X server (windowed_install_
// fixture.h) against the fake backend, whose only component is the client,
// its setup program held at a gate (a FIFO in the root) until the test
// opens it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/registry.h"
#include "platform/store/registry.h"
#include "src/stop_sources_fixture.h"
#include "src/windowed_install_fixture.h"
#include "testing/registry_keys.h"
#include "testing/wait_until.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using windowed_install::kDeadline;
using windowed_install::kInstallWindow;
using windowed_install::kMessageBox;

constexpr char kGate[] = "setup_gate";

class SetupOutlivesItsRun;

struct StopCase {
  const char* name;
  // Stops the run of that pid while its setup program waits at the gate.
  std::function<void(SetupOutlivesItsRun& test, int pid)> stop;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SetupOutlivesItsRun : public windowed_install::WindowedInstallTest,
                            public ::testing::WithParamInterface<StopCase> {
 public:
  // The user's quit: the close button, locked when the install stage
  // begins, comes back after its timer; the quit box is confirmed.
  void Quit(int pid) {
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          const auto window = screen_->Find(kInstallWindow, pid);
          return window && !window->Shows("close_btn");
        },
        kDeadline))
        << "the close button was not locked for the install" << Describe(pid);
    Click(pid, kInstallWindow, "close_btn");
    Click(pid, kMessageBox, "confirm_btn");
  }

 protected:
  void TearDown() override {
    // A setup program still at the gate (the test failed) goes too.
    for (const json& start : SetupStarts()) ::kill(start.at("pid").get<pid_t>(), SIGKILL);
    WindowedInstallTest::TearDown();
  }

  // The default fixtures with the client alone, its setup program waiting
  // at the gate before it installs.
  fs::path GatedFixtures() {
    const fs::path fixtures = root_.path() / "fixtures";
    fs::create_directories(fixtures);
    fs::copy(fake_backend::DefaultFixtures() / "client", fixtures / "client", fs::copy_options::recursive);
    fs::copy(fake_backend::DefaultFixtures() / "web_api", fixtures / "web_api", fs::copy_options::recursive);
    json manifest = json::parse(testing_support::ReadHostFile(fixtures / "client" / "fake_setup.json"));
    manifest["wait_for"] = kGate;
    std::ofstream(fixtures / "client" / "fake_setup.json", std::ios::trunc) << manifest.dump();
    std::ofstream(fixtures / "components.json", std::ios::trunc)
        << json{{"version", "3.1.0.7"},
                {"exp_id", "exp-fake"},
                {"components", json::array({{{"name", "client"}, {"type", 1}, {"version", "3.1.0.0"}}})}}
               .dump();
    return fixtures;
  }

  // The setup program's starts, in order (its calls file).
  std::vector<json> SetupStarts() const {
    std::vector<json> starts;
    std::ifstream in(root_.path() / "fake_setup_calls.jsonl");
    for (std::string line; std::getline(in, line);) starts.push_back(json::parse(line));
    return starts;
  }
  // Setup programs that started while another ran (fake_setup's record).
  std::string Overlaps() const { return testing_support::ReadHostFile(root_.path() / "fake_setup_overlaps.jsonl"); }

  // Lets the setup program waiting at the gate go on.
  bool OpenGate() {
    const fs::path gate = root_.path() / kGate;
    return testing_support::WaitUntil(
        [&] {
          // Only a reader at the other end lets this open succeed.
          const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        kDeadline);
  }
};

TEST_P(SetupOutlivesItsRun, TheNextRunWaitsForItThenInstalls) {
  fake_backend::Options options;
  options.fixtures = GatedFixtures();
  StartBackend(options);
  ASSERT_EQ(::mkfifo((root_.path() / kGate).c_str(), 0600), 0);

  // Shutdown's wait for the install thread, shortened: the setup program
  // holds the thread, and the run ends without it once that wait is over.
  ::setenv("NUVAREL_TEST_INSTALL_THREAD_WAIT_MS", "1000", 1);
  const int first = StartInstaller({"--mode=1"}, testing_support::InstallerTestBuildPath());
  ::unsetenv("NUVAREL_TEST_INSTALL_THREAD_WAIT_MS");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !SetupStarts().empty(); }, kDeadline))
      << "the setup program was not started\n"
      << Log();
  const auto setup_pid = SetupStarts()[0].at("pid").get<uint32_t>();
  auto setup = platform::process::Process::Open(setup_pid);
  ASSERT_TRUE(setup) << "the setup program is gone before the stop";

  GetParam().stop(*this, first);
  const auto code = WaitForExit(first);
  ASSERT_TRUE(code) << "the run did not end after the stop\n" << Log();
  EXPECT_EQ(*code, 102u) << Log();
  EXPECT_NE(Log().find("setup program " + std::to_string(setup_pid) + " goes on after this run"), std::string::npos)
      << Log();
  ASSERT_TRUE(setup->IsRunning()) << "the stop ended the setup program";

  // At once the next run: it waits, and starts no setup program of its own,
  // while the first still runs.
  const size_t first_log = Log().size();
  const int next = StartInstaller({"--mode=2", "--pullup-type=0"});
  const std::string waiting = "setup program " + std::to_string(setup_pid) + " of an earlier run still runs; waiting";
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        return Log().find(waiting, first_log) != std::string::npos || SetupStarts().size() > 1 ||
               WaitForExit(next, std::chrono::milliseconds(0)).has_value();
      },
      kDeadline))
      << Log().substr(first_log);
  ASSERT_EQ(SetupStarts().size(), 1u) << "a second setup program started beside the first\n" << Log().substr(first_log);
  EXPECT_NE(Log().find(waiting, first_log), std::string::npos) << Log().substr(first_log);

  // The first goes on and ends; then the next run sets up the client.
  ASSERT_TRUE(OpenGate()) << "the first setup program did not wait at the gate";
  ASSERT_EQ(setup->Wait(kDeadline), platform::process::WaitResult::kExited);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return SetupStarts().size() == 2; }, kDeadline))
      << "the next run set up nothing\n"
      << Log().substr(first_log);
  ASSERT_TRUE(OpenGate()) << "the second setup program did not wait at the gate";
  const auto next_code = WaitForExit(next);
  ASSERT_TRUE(next_code) << "the next run did not end\n" << Log().substr(first_log);
  EXPECT_EQ(*next_code, 0u) << Log().substr(first_log);
  EXPECT_NE(Log().find("setup program " + std::to_string(setup_pid) + " of an earlier run has ended", first_log),
            std::string::npos)
      << Log().substr(first_log);
  EXPECT_EQ(Overlaps(), "");
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, testing_support::kProductKey, u"Version", u""), u"3.1.0.7");
  platform::registry::CloseHives();
}

INSTANTIATE_TEST_SUITE_P(
    EveryStop, SetupOutlivesItsRun,
    ::testing::Values(
        // The client's stop over IPC (install control 2).
        StopCase{"ClientStop", [](SetupOutlivesItsRun&, int) { ASSERT_TRUE(stop_sources::SendSdkStop()); }},
        // The user closes the window and confirms the quit box.
        StopCase{"WindowQuit", [](SetupOutlivesItsRun& test, int pid) { test.Quit(pid); }},
        // kill PID, a service manager: the installer alone.
        StopCase{"TermToTheInstallerAlone", [](SetupOutlivesItsRun&, int pid) { ASSERT_EQ(::kill(pid, SIGTERM), 0); }}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
