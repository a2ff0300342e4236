// Signals that reach the client's setup program while it runs: the stop
// signals that reach the whole run (Ctrl-C on the terminal's group, a
// log-out's SIGTERM to every process), a hang-up under nohup, and a signal
// that ends the setup program alone. The built installer runs in a session
// of its own against the fake backend, and its setup program waits at a
// gate (a FIFO in the root) until the test has sent its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base/registry.h"
#include "platform/process/process.h"
#include "platform/store/registry.h"
#include "src/install_faults_fixture.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace install_faults {
namespace {

// The pid of the setup program's latest start (its line in the calls file).
std::optional<pid_t> LatestSetup() {
  std::ifstream in(CurrentRoot() / "fake_setup_calls.jsonl");
  std::optional<pid_t> pid;
  for (std::string line; std::getline(in, line);) pid = nlohmann::json::parse(line).at("pid").get<pid_t>();
  return pid;
}

size_t SetupStarts() {
  std::ifstream in(CurrentRoot() / "fake_setup_calls.jsonl");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The setup failures (error code 3) among the events the collector got.
std::vector<std::string> SetupFailuresReported(const fake_collector::FakeCollector& collector) {
  std::vector<std::string> out;
  for (const auto& e : collector.events()) {
    if (e.event_code != "dt_error") continue;
    std::string code, detail;
    for (const auto& [k, v] : e.params) {
      if (k == "error_code") code = v;
      if (k == "detail_code_0") detail = v;
    }
    if (code == "3") out.push_back(code + "/" + detail);
  }
  return out;
}

struct SignalCase {
  const char* name;
  bool nohup;  // the run started under nohup: the hang-up ignored
  // What reaches the run (the group's id is the installer's pid) and the
  // setup program.
  std::function<void(pid_t run, pid_t setup)> send;
  uint32_t exit_code;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ASignalWhileTheSetupProgramRuns : public InstallFaultsTest, public ::testing::WithParamInterface<SignalCase> {};

// A stop signal that reaches the setup program as well as the installer is
// the run's stop: 102, no report or notice of a failed setup, and the next
// run installs. Under nohup the hang-up is ignored by the setup program as
// by the installer, and the run finishes. A setup program that a signal
// ends with no stop anywhere failed, as before.
TEST_P(ASignalWhileTheSetupProgramRuns, EndsTheRunAsItsCauseWants) {
  const SignalCase& c = GetParam();
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", GatedClient());
  StartBackend(options);
  ASSERT_EQ(::mkfifo((CurrentRoot() / kSetupGate).c_str(), 0600), 0);
  // Every event in the log, as it is raised.
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_farsel_debug", 1));
  platform::registry::CloseHives();

  // A session of its own: the installer leads its process group, as a
  // program started from a terminal does, and the test is not in it.
  std::vector<std::string> args;
  if (c.nohup) args.push_back("/usr/bin/nohup");
  args.push_back(testing_support::InstallerPath().string());
  args.push_back("--mode=2");
  auto started = testing_support::StartProgram("/usr/bin/setsid", args);
  ASSERT_TRUE(started);
  platform::process::Process run = std::move(*started);
  const auto pid = static_cast<pid_t>(run.pid());
  // Whatever still runs when the test ends (it failed) goes.
  std::optional<platform::process::Process> setup;
  struct KillAtEnd {
    platform::process::Process& run;
    std::optional<platform::process::Process>& setup;
    ~KillAtEnd() {
      run.Kill();
      if (setup) setup->Kill();
    }
  } kill_at_end{run, setup};

  ASSERT_TRUE(WaitFor(run, [] { return LatestSetup().has_value(); })) << "the setup program was not started\n" << Log();
  setup = platform::process::Process::Open(static_cast<uint32_t>(*LatestSetup()));
  ASSERT_TRUE(setup) << "the setup program is gone before any signal";
  ASSERT_EQ(::getpgid(pid), pid) << "the installer leads no group of its own";
  c.send(pid, *LatestSetup());
  if (c.exit_code == 0) {
    ASSERT_TRUE(OpenGate(run)) << "the setup program did not wait at the gate\n" << Log();
  }
  uint32_t code = 0;
  ASSERT_EQ(run.Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited) << "the run did not end";
  EXPECT_EQ(code, c.exit_code) << Log();

  const std::string log = Log();
  auto* collector = backend_->collector();
  ASSERT_TRUE(collector);
  switch (c.exit_code) {
    case 102:
      EXPECT_TRUE(Has(log, "[ExecuteSetup]: setup program ended by signal ")) << log;
      EXPECT_TRUE(Has(log, "[NotifyCancel]: NotifyCancel")) << log;
      EXPECT_FALSE(Has(log, "execute setup fail")) << log;
      EXPECT_FALSE(Has(log, "NotifyError")) << log;
      EXPECT_FALSE(Has(log, R"("error_code":"3")")) << log;
      EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
      platform::registry::CloseHives();
      break;
    case 0:
      EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"3.1.0.7");
      platform::registry::CloseHives();
      EXPECT_FALSE(Has(log, "dt_error")) << log;
      break;
    default:
      EXPECT_TRUE(Has(log, "execute setup fail, code: 137")) << log;
      EXPECT_TRUE(Has(log, "NotifyError, error_code=3")) << log;
      EXPECT_TRUE(testing_support::WaitUntil([&] { return !SetupFailuresReported(*collector).empty(); },
                                             std::chrono::minutes(1)));
      EXPECT_EQ(SetupFailuresReported(*collector), std::vector<std::string>{"3/137"});
      break;
  }
  if (c.exit_code != 102) return;

  // The next run installs, as after any stop; the reports of both runs hold
  // no failed setup.
  const size_t starts = SetupStarts();
  auto next = Start({"--mode=2"});
  ASSERT_TRUE(WaitFor(next, [&] { return SetupStarts() > starts; })) << Log();
  ASSERT_TRUE(OpenGate(next)) << Log();
  ASSERT_EQ(next.Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u) << Log();
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"3.1.0.7");
  platform::registry::CloseHives();
  EXPECT_EQ(SetupFailuresReported(*collector), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    InstallFaultsTest, ASignalWhileTheSetupProgramRuns,
    ::testing::Values(
        // Ctrl-C on the terminal: SIGINT to the whole foreground group.
        SignalCase{"CtrlC", false, [](pid_t run, pid_t) { ::kill(-run, SIGINT); }, 102},
        // A log-out: SIGTERM to every process of the user, here the setup
        // program first, and the installer's own only once it has reaped
        // the setup program and asks whether a stop ended it: only the wait
        // for a stop on its way tells this from a failed setup.
        SignalCase{"LogOut", false,
                   [](pid_t run, pid_t setup) {
                     ::kill(setup, SIGTERM);
                     EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(setup, 0) != 0 && errno == ESRCH; },
                                                            std::chrono::minutes(1)))
                         << "the setup program was not reaped";
                     ::kill(run, SIGTERM);
                   },
                   102},
        // The terminal hangs up on a run started under nohup.
        SignalCase{"HangUpUnderNohup", true, [](pid_t run, pid_t) { ::kill(-run, SIGHUP); }, 0},
        // Something kills the setup program alone.
        SignalCase{"SetupKilledAlone", false, [](pid_t, pid_t setup) { ::kill(setup, SIGKILL); }, 3}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace install_faults
