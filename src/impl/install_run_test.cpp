// The install run in-process: the stop check before an install-only stage,
// the hand-over's child options and install source, the hand-over asked of
// the front end for a real child, and a child that cannot start with the single-instance lock
// lost or regained (against the fake backend's update policy).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/named_mutex.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/running_setup.h"
#include "src/impl/self_update.h"
#include "src/impl/test_job.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RunInstall : public Install {
 public:
  using Install::Install;
  using Install::TakeChildReadyFuture;
};

class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    ASSERT_TRUE(platform::root::EnsureLayout());
    Logger::GetInstance()->Start("run_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_action = 0;
    config.disable_self_update = true;
    config.install_config.channel_id = 2100100046;
    config.install_source_text = R"({"channel_id":2100100046,"extra_info":{"k":"v"},"report_info":{"r":1}})";
    recording_ = std::make_shared<install_test::Recording>();
    front_ = std::make_shared<install_test::RecordingFrontEnd>(recording_);
    job_ = std::make_shared<RunInstall>(front_);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  std::vector<InstallStage> Stages() {
    std::vector<InstallStage> stages;
    for (const auto& n : recording_->Notices()) stages.push_back(n.stage);
    return stages;
  }

  testing_support::ScopedRoot root_;
  std::shared_ptr<install_test::Recording> recording_;
  std::shared_ptr<install_test::RecordingFrontEnd> front_;
  std::shared_ptr<RunInstall> job_;
};

TEST_F(InstallRun, AStopBeforeTheInstallStageCancelsTheRun) {
  GlobalConfig::GetInstance().install_action = 2;
  job_->Stop();
  EXPECT_EQ(job_->Main(), kInstCancelled);
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), kInstCancelled);
  EXPECT_EQ(job_->stage(), InstallStage::Cancelled);
  EXPECT_EQ(Stages(), (std::vector<InstallStage>{InstallStage::Start, InstallStage::Cancelled}));
  // The installing flag is given back on the way out.
  EXPECT_FALSE(base::AcquireNamedMutex(GetInstallingFlagName(), true));
  base::ReleaseNamedMutex(GetInstallingFlagName(), true);
}

// A setup program that an earlier run left running (recorded in the root)
// is waited for before this run installs anything: a program that has
// ended is forgotten and the run goes on; one that runs past the bound ends
// the run as another install holding the installing flag would (101), its
// record kept for the next run; a stop during the wait cancels (102).
enum class EarlierProgram { kEnded, kRunning, kRunningAndStop };
struct EarlierSetupCase {
  const char* name;
  EarlierProgram program;
  InstErrorCode result;
  std::vector<InstallStage> stages;
};
void PrintTo(const EarlierSetupCase& c, std::ostream* os) { *os << c.name; }

class EarlierSetup : public InstallRun, public ::testing::WithParamInterface<EarlierSetupCase> {};

TEST_P(EarlierSetup, IsWaitedForBeforeTheRunInstalls) {
  const EarlierSetupCase& c = GetParam();
  GlobalConfig::GetInstance().install_action = 3;  // neither stage: no web API
  auto program = testing_support::StartTestChild({"wait"});
  ASSERT_TRUE(program);
  ASSERT_EQ(program->ReadLine(), "ready");
  const auto identity = running_setup::IdentityOf(program->process.pid());
  ASSERT_TRUE(identity);
  ASSERT_TRUE(running_setup::Record(*identity));
  if (c.program == EarlierProgram::kEnded) {
    ASSERT_TRUE(program->process.Kill());
    ASSERT_EQ(program->process.Wait(std::chrono::seconds(60)), platform::process::WaitResult::kExited);
  }
  // Only a bound on a hang: every run ends well before it.
  constexpr std::chrono::seconds kHang(30);
  // Past the bound at once; a stop is seen long before it (twice the hang's
  // bound: a wait that misses everything still ends the case within a minute).
  auto job =
      std::make_shared<RunInstall>(front_, Install::kChildReadyWait, Install::kInstallingFlagWait,
                                   c.program == EarlierProgram::kRunningAndStop ? std::chrono::milliseconds(2 * kHang)
                                                                                : std::chrono::milliseconds(1));
  if (c.program == EarlierProgram::kRunningAndStop) job->Stop();
  auto run = std::async(std::launch::async, [&job] { return job->Main(); });
  if (run.wait_for(kHang) != std::future_status::ready) {
    // A run whose wait missed the stop is let go by the program's end,
    // which is no stop, and the case fails here.
    program->process.Kill();
    ADD_FAILURE() << "the run did not end within " << kHang.count() << " s";
  }
  EXPECT_EQ(run.get(), c.result);
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), c.result);
  EXPECT_EQ(Stages(), c.stages);
  const std::string log = Log();
  const std::string pid = std::to_string(identity->pid);
  EXPECT_EQ(log.find("setup program " + pid + " of an earlier run still runs; waiting up to") != std::string::npos,
            c.program != EarlierProgram::kEnded)
      << log;
  EXPECT_EQ(
      log.find("setup program " + pid + " of an earlier run is still running; this run ends") != std::string::npos,
      c.program == EarlierProgram::kRunning)
      << log;
  // Kept while the program runs, for the run after this one.
  EXPECT_EQ(running_setup::Recorded().has_value(), c.program != EarlierProgram::kEnded);
  const auto errors = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error");
  ASSERT_EQ(errors.size(), c.program == EarlierProgram::kRunning ? 1u : 0u);
  if (!errors.empty()) {
    EXPECT_EQ(errors[0].params.at("error_code"), "101");
    EXPECT_EQ(errors[0].params.at("detail_code_0"), "2");
    EXPECT_EQ(errors[0].params.at("error_message"), "setup program of an earlier run running");
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryState, EarlierSetup,
    ::testing::Values(
        EarlierSetupCase{"Ended", EarlierProgram::kEnded, kInstSuccess, {InstallStage::Start, InstallStage::Complete}},
        EarlierSetupCase{"RunningPastTheBound",
                         EarlierProgram::kRunning,
                         kInstLockLost,
                         {InstallStage::InstallerAlreadyRunning, InstallStage::Error}},
        EarlierSetupCase{
            "RunningTheRunStopped", EarlierProgram::kRunningAndStop, kInstCancelled, {InstallStage::Cancelled}}),
    [](const ::testing::TestParamInfo<EarlierSetupCase>& info) { return std::string(info.param.name); });

TEST_F(InstallRun, ChildOptionsAndArgumentVector) {
  // Quotes, backslashes and blanks stay inside the one argument.
  const std::string source = R"({"display_name":"a \"quoted\" C:\\path with blanks"})";
  struct Case {
    int32_t mode;
    std::string sdk_product;
    std::optional<ChildHandOver> handover;
    std::vector<std::u16string> given;  // the run's own command line
    std::vector<std::string> expected;  // after the program
    // The install and download folders the window started the install
    // with, when it did.
    std::optional<std::pair<std::u16string, std::u16string>> window_folders = std::nullopt;
  } cases[] = {
      {2,
       "",
       std::nullopt,
       {},
       {"--disable-self-update", "1", "--from-source", source, "--mode", "2", "--use-outer-resource", "1"}},
      {1,
       "DuneMgr",
       ChildHandOver{4321, "0123456789abcdef0123456789abcdef"},
       {},
       {"--disable-self-update", "1", "--from-source", source, "--handover-token", "0123456789abcdef0123456789abcdef",
        "--mode", "1", "--parent-installer-window-handle", "4321", "--sdk-product", "DuneMgr", "--use-outer-resource",
        "1"}},
      // The user's own choices go on as given, only those given; options
      // the install source carries (the app, the links) do not.
      {2,
       "",
       std::nullopt,
       {u"--install-action=1", u"--install-directory=C:\\Games\\Nuv", u"--download-directory", u"D:\\Dl \"x\"",
        u"--install-by-sdk=1", u"--install-ui=1", u"--check-environment=0", u"--auto-authorize=1",
        u"--app-id=com.fake.game", u"--create-desktop-link=0"},
       {"--auto-authorize",
        "1",
        "--check-environment",
        "0",
        "--disable-self-update",
        "1",
        "--download-directory",
        "D:\\Dl \"x\"",
        "--from-source",
        source,
        "--install-action",
        "1",
        "--install-by-sdk",
        "1",
        "--install-directory",
        "C:\\Games\\Nuv",
        "--install-ui",
        "1",
        "--mode",
        "2",
        "--use-outer-resource",
        "1"}},
      // A value that could not be read was not given.
      {2,
       "",
       std::nullopt,
       {u"--install-action=2", u"--install-ui=not-a-number"},
       {"--disable-self-update", "1", "--from-source", source, "--install-action", "2", "--mode", "2",
        "--use-outer-resource", "1"}},
      // The folders picked in the window, over the command line's.
      {1,
       "",
       std::nullopt,
       {u"--install-directory=C:\\Games\\Nuv"},
       {"--disable-self-update", "1", "--download-directory", "D:\\NuvarelData\\Component", "--from-source", source,
        "--install-directory", "D:\\Games\\Nuvarel", "--mode", "1", "--use-outer-resource", "1"},
       std::pair<std::u16string, std::u16string>{u"D:\\Games\\Nuvarel", u"D:\\NuvarelData\\Component"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> args{u"x"};
    args.insert(args.end(), c.given.begin(), c.given.end());
    GlobalConfig parsed(args);
    parsed.install_config.install_mode = c.mode;  // 2: silent
    parsed.sdk_product = c.sdk_product;
    if (c.window_folders) {
      parsed.folders_from_window = true;
      parsed.install_directory = c.window_folders->first;
      parsed.component_directory = c.window_folders->second;
    }
    const auto argv = BuildChildArgv("/x/NuvarelInstaller.exe", BuildChildOptions(parsed, source, c.handover));
    std::vector<std::string> expected{"/x/NuvarelInstaller.exe"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(argv, expected);
  }
}

TEST_F(InstallRun, ChildInstallSourceCarriesExtraAndReportInfo) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.app_id = "com.fake.game";
  const json j = json::parse(BuildChildInstallSource(config));
  EXPECT_EQ(j["app_id"], "com.fake.game");
  EXPECT_EQ(j["extra_info"], json({{"k", "v"}}));
  EXPECT_EQ(j["report_info"], json({{"r", 1}}));

  config.install_source_text = "{not json";
  const json plain = json::parse(BuildChildInstallSource(config));
  EXPECT_FALSE(plain.contains("extra_info"));
  EXPECT_NE(Log().find("json parse fail, message: "), std::string::npos);
}

// A front end that listens for the child: it hands out an id and a token and
// learns the spawned child's pid; here the child counts as up at once.
class HandOverFrontEnd : public install_test::RecordingFrontEnd {
 public:
  using RecordingFrontEnd::RecordingFrontEnd;
  std::optional<ChildHandOver> StartChildHandOver() override {
    ++started;
    return ChildHandOver{777, "00112233445566778899aabbccddeeff"};
  }
  void ExpectChild(int32_t pid) override {
    expected_pid = pid;
    if (auto job = job_.lock()) job->OnChildInstallerReady();
  }
  std::weak_ptr<InstallImpl> job_;
  int started = 0;
  int32_t expected_pid = 0;
};

TEST_F(InstallRun, TheChildGetsTheFrontEndsHandOverAndItsPidIsExpected) {
  fake_backend::Options options;
  options.state_dir = root_.path() / "backend";
  options.newer_installer = fs::path(NUVAREL_BIN_DIR) / "fake_setup";
  options.collector = false;
  std::string error;
  auto backend = fake_backend::FakeBackend::Start(options, &error);
  ASSERT_TRUE(backend) << error;
  ::setenv("NUVAREL_DEPLOYMENT", backend->deployment_file().c_str(), 1);
  GlobalConfig::GetInstance().disable_self_update = false;
  auto front = std::make_shared<HandOverFrontEnd>(recording_);
  auto job = std::make_shared<RunInstall>(front);
  front->job_ = job;

  EXPECT_EQ(job->HandleSelfUpdate(), std::optional<InstErrorCode>(kInstHandedOver));
  EXPECT_EQ(front->started, 1);
  EXPECT_GT(front->expected_pid, 0);
  // The signal came within the wait: no hand-over notice, no exception.
  EXPECT_TRUE(Stages().empty());
  EXPECT_TRUE(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_update_exception").empty());

  std::vector<json> calls;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       calls.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(root_.path() / "fake_setup_calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  }
  ASSERT_EQ(calls.size(), 1u);
  const auto args = calls[0]["args"].get<std::vector<std::string>>();
  const auto value = [&](const std::string& name) {
    const auto at = std::find(args.begin(), args.end(), name);
    return at == args.end() || at + 1 == args.end() ? std::string() : *(at + 1);
  };
  EXPECT_EQ(value("--parent-installer-window-handle"), "777");
  EXPECT_EQ(value("--handover-token"), "00112233445566778899aabbccddeeff");
  base::ReleaseInstallerMutex(2100100046, 0, false);
  ::unsetenv("NUVAREL_DEPLOYMENT");
}

// A newer installer that the system cannot start: its bytes are no program.
class HandOverStartFails : public InstallRun {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    GlobalConfig::GetInstance().disable_self_update = false;
    const fs::path junk = root_.path() / "junk_installer";
    testing_support::WriteHostFile(junk, "this is not a program\n");
    fake_backend::Options options;
    options.state_dir = root_.path() / "backend";
    options.newer_installer = junk;
    options.collector = false;
    std::string error;
    backend_ = fake_backend::FakeBackend::Start(options, &error);
    ASSERT_TRUE(backend_) << error;
    // Read once per process: set before this test's first request.
    ::setenv("NUVAREL_DEPLOYMENT", backend_->deployment_file().c_str(), 1);
  }
  std::unique_ptr<fake_backend::FakeBackend> backend_;
};

TEST_F(HandOverStartFails, LockLostEndsTheRunWith101) {
  auto holder = testing_support::StartTestChild({"Global\\NuvarelInstaller.exe", "nuvarel_install"},
                                                fs::path(NUVAREL_BIN_DIR) / "NuvarelWindowPeer");
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "ready");
  EXPECT_EQ(job_->HandleSelfUpdate(), std::optional<InstErrorCode>(kInstLockLost));
  EXPECT_EQ(Stages(), (std::vector<InstallStage>{InstallStage::InstallerAlreadyRunning}));
  const std::string log = Log();
  EXPECT_NE(log.find("sub process create failed"), std::string::npos) << log;
  EXPECT_NE(log.find("too bad! get singleton mutex failed"), std::string::npos) << log;
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_update_exception").at(0).params.at("type"),
            "2");
}

TEST_F(HandOverStartFails, LockRegainedContinuesThisRun) {
  EXPECT_EQ(job_->HandleSelfUpdate(), std::nullopt);
  EXPECT_TRUE(Stages().empty());
  const std::string log = Log();
  EXPECT_NE(log.find("sub process create failed"), std::string::npos) << log;
  EXPECT_NE(log.find("continue myself"), std::string::npos) << log;
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_update_exception").at(0).params.at("type"),
            "1");
  base::ReleaseInstallerMutex(2100100046, 0, false);
}

}  // namespace
