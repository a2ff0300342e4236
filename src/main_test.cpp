// Runs the built installer in a fresh root and reads what it leaves: its log,
// the registry values it writes and the folders it removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/desktop/window.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process.h"
#include "platform/store/registry.h"
#include "src/global_config.h"
#include "src/tool/crash_filter.h"
#include "testing/occurrences.h"
#include "testing/odd_files.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/xvfb.h"

namespace {

using testing_support::Occurrences;

using testing_support::Odd;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
namespace stdfs = std::filesystem;

using testing_support::kProductKey;

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The runs here are about start-up and shutdown: the job runs neither stage
// and asks no web API (install action 3, no self-update). Whole installs
// against the fake backend are in install_run_e2e_test.cpp.
const std::vector<std::string> kNoStages = {"--install-action=3", "--disable-self-update=1"};

int RunWithoutStages(const std::vector<std::string>& args) {
  // No display: a box the run shows answers at once instead of waiting for
  // a user on the developer's screen.
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(NUVAREL_BIN_DIR) + "/NuvarelInstaller";
  for (const auto& a : args) command += " " + Quote(a);
  for (const auto& a : kNoStages) command += " " + a;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a program that `timeout` had to kill exits with.
constexpr int kNotEnded = 128 + SIGKILL;

// Runs a built program (build/bin/<program>) with extra environment settings
// (NAME=value, or env's own "--chdir=DIR") and the arguments, ended after a
// generous deadline: a run that hangs fails the test instead of holding it.
// Returns the exit code (kNotEnded when it had to be ended); *err receives
// what the program wrote on standard error.
int RunBounded(const std::string& program, const std::vector<std::string>& environment,
               const std::vector<std::string>& args, std::string* err) {
  const stdfs::path err_file = stdfs::temp_directory_path() / ("nuvarel_stderr_" + std::to_string(::getpid()));
  std::string command = "timeout -s KILL 120 env -u DISPLAY -u WAYLAND_DISPLAY";
  for (const auto& e : environment) command += " " + Quote(e);
  command += " " + Quote(std::string(NUVAREL_BIN_DIR) + "/" + program);
  for (const auto& a : args) command += " " + Quote(a);
  command += " 2>" + Quote(err_file.string());
  const int status = std::system(command.c_str());
  *err = ReadHostFile(err_file);
  stdfs::remove(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the installer with extra environment settings and returns its exit
// code; *err receives what it wrote on standard error.
int RunInstallerWithEnvironment(const std::vector<std::string>& environment, std::string* err,
                                std::vector<std::string> args = {}) {
  args.insert(args.end(), kNoStages.begin(), kNoStages.end());
  return RunBounded("NuvarelInstaller", environment, args, err);
}

std::u16string ProductTemp() { return platform::special_folders::TempPath() + u"Corvane\\Nuvarel"; }

std::string InstallerLog() {
  const auto log = platform::fs::ToHostPath(ProductTemp() + u"\\nuvarel_install.log");
  return log ? ReadHostFile(*log) : std::string();
}

// What `reg query <args>` prints; empty when it finds nothing.
std::string RegQuery(const std::string& args) {
  const std::string command = std::string(NUVAREL_BIN_DIR) + "/reg query " + args + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    if (::pclose(pipe) != 0) out.clear();
  }
  return out;
}

// The position of each text in the log, each after the one before; fails at
// the first text that does not follow.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& text : texts) {
    const size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << "\"" << text << "\" missing after offset " << at << " in\n" << log;
    at = found + text.size();
  }
}

// The developer switch for analytics debugging: the installer's log then
// shows every event ("[FarselReportLog][Event]<event>, [Param]<JSON>").
void EnableEventDump() {
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_farsel_debug", 1));
}

// An installed engine: main version, a complete client and, when fully is
// false, a version new enough to need the store library it lacks.
// A partly installed engine lacks its store UI library; its backup lies in
// the app-data folder unless `backup` is false.
void InstallEngine(bool fully, bool backup = true) {
  ASSERT_TRUE(platform::root::EnsureLayout());
  MultiInst& inst = MultiInst::GetInstance();
  inst.Init(u"Nuvarel");
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", fully ? u"3.0.86.9" : u"3.0.87.0"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentClient), u"Version", u"5.1.0.0"));
  const std::u16string bin = inst.GetComponentBinPath(kComponentClient, true);
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
  if (!fully && backup) {
    const std::u16string app_data = inst.GetAppDataPath(1, true);
    ASSERT_TRUE(platform::fs::WriteFileAtomic(app_data + u"\\nuvarel.bak", "store ui"));
  }
}

// A stand-in for the first installer: it holds the installer mutex and has
// its window registered.
testing_support::TestChild StartFirstInstaller() {
  auto peer = testing_support::StartTestChild({"Global\\NuvarelInstaller.exe", "nuvarel_install"},
                                              stdfs::path(NUVAREL_BIN_DIR) / "NuvarelWindowPeer");
  EXPECT_TRUE(peer);
  EXPECT_EQ(peer->ReadLine(), "ready");
  return std::move(*peer);
}

TEST(Installer, FullRunLogsStartUpAndShutdownInOrder) {
  ScopedRoot root;
  EnableEventDump();
  root.WriteMachineJson({{"base_board", {{"manufacturer", "Corvane Boards"}, {"product", "NB-1"}}}});
  ASSERT_EQ(RunWithoutStages({"--mode=1", "--pullup-type=0", "--path=C:\\Program Files\\x y"}), 0);
  const std::string log = InstallerLog();
  const std::string rule(65, '=');
  const std::string stamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\])";
  // Banner, then the command line as the process got it.
  const std::regex head(
      "\n\n" + rule + "\n" + stamp + " log start\n" + stamp +
      R"(\[Initialize\]: \[cmd\]: \S*NuvarelInstaller --mode=1 --pullup-type=0 "--path=C:\\Program Files\\x y" )"
      R"(--install-action=3 --disable-self-update=1\n)" +
      stamp + R"(\[Initialize\]: \[Architecture\]: (x64|x86|ARM64|ARM|IA64|Unknown)\n[^]*)");
  EXPECT_TRUE(std::regex_match(log, head)) << log;
  ExpectInOrder(log,
                {"[InitInstallConfig]: install source: ", "[ParseCmd]: [PullupType]: 0 [InstallMode]: 1",
                 "[InitDefaultDirectory]: [DiskInfoList]: [Root:C:/]",
                 "[InitDefaultDirectory]: [Directory]: install:C:\\Program Files\\Corvane\\Nuvarel "
                 "data:C:\\Program Files\\Corvane\\NuvarelData",
                 "[Init]: install version: ", "[Init]: set channel id: 2102000004",
                 // The run's common keys come with every event.
                 R"([FarselReportLog][Event]installer_stage, [Param]{"ad_recommend_id":"","appid":"","apptype":"0",)"
                 R"("begin":"1","brand_code":"0","build_id":"0","channel_id":"2102000004","disk_strategy":"0",)"
                 R"("duration":"0","engine_type":"0","error_code":"0","exp_id":"","from":"0","from_source":"{)",
                 // No display: the window that would start by itself gives
                 // way to a run without one.
                 "[WinMain]: no display (", "): the install window cannot be shown; the run goes on without a window",
                 "[WinMain]: not install wuk", "[Exec]: InstallSilent runs Install", "[OnInstallCtrl]: stage 1 (Start)",
                 R"([FarselReportLog][Event]installer_stage, [Param]{"ad_recommend_id":"",)",
                 R"("begin":"0","brand_code":"0",)", "log end\n" + rule + "\n"});
  EXPECT_EQ(Occurrences(log, "installer_stage"), 2u);
  // The env_status thread has reported before the services stopped.
  // It names the board's maker alone, without the product.
  EXPECT_EQ(Occurrences(log, R"([FarselReportLog][Event]env_status, [Param]{"base_board_vendor":"CorvaneBoards",)"), 1u)
      << log;
  EXPECT_LT(log.find("[FarselReportLog][Event]env_status"), log.find("log end"));
  EXPECT_EQ(log.find("dt_error"), std::string::npos);
}

// A run that crashed left its record; the next run reports it once, as
// "installer_crash" with the crashed run's version, and removes it.
TEST(Installer, NextStartReportsTheCrashOfAnEarlierRun) {
  ScopedRoot root;
  EnableEventDump();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!InstallCrashFilter(CrashRecordFolder(), "9.8.7.6")) ::_exit(3);
    *reinterpret_cast<volatile int*>(uintptr_t{16}) = 1;
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  const auto record = *platform::fs::ToHostPath(CrashRecordFolder() + u"\\NuvarelInstaller-" +
                                                base::Utf8ToWide(std::to_string(pid)) + u".crash");
  ASSERT_TRUE(stdfs::exists(record));

  ASSERT_EQ(RunWithoutStages({"--mode=2"}), 0);
  ASSERT_EQ(RunWithoutStages({"--mode=2"}), 0);
  const std::string log = InstallerLog();
  EXPECT_EQ(Occurrences(log, "[FarselReportLog][Event]installer_crash, "), 1u) << log;
  ExpectInOrder(
      log, {"[ReportPendingCrashes]: Crash detected! signal 11, Address: 0x",
            R"([FarselReportLog][Event]installer_crash, [Param]{"code":"11","crash_time":")", R"(","detail_code_0":")",
            R"(","extra_code":")", R"(","installer_version":"9.8.7.6","type":"1"})"});
  EXPECT_FALSE(stdfs::exists(record));
}

TEST(Installer, WritesChannelInstallSourceAndDeviceId) {
  ScopedRoot root;
  ASSERT_EQ(RunWithoutStages({"--mode=2"}), 0);
  const std::string product = RegQuery(R"("HKLM\SOFTWARE\Corvane\Nuvarel")");
  EXPECT_NE(product.find("ChannelId    REG_QWORD    0x7d49f984\n"), std::string::npos) << product;  // 2102000004
  EXPECT_NE(product.find(R"(InstallSource    REG_SZ    {"app_id":"",)"), std::string::npos) << product;
  EXPECT_NE(product.find(R"("install_mode":0,)"), std::string::npos) << product;  // the source, not the option
  const std::string id = FarselClient::FarselDeviceId();
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  for (const char* hive : {"HKLM", "HKCU"}) {
    const std::string env = RegQuery(std::string("\"") + hive + R"(\SOFTWARE\Corvane\Nuvarel\Env" /v svid)");
    EXPECT_NE(env.find("svid    REG_SZ    " + id + "\n"), std::string::npos) << hive << ": " << env;
  }
}

TEST(Installer, SecondInstallerIsRefusedWhileTheFirstHoldsTheMutex) {
  struct Case {
    std::vector<std::string> options;
    const char* box;  // the message box line, or nullptr for none
  } cases[] = {
      {{},
       "[messagebox] card:existing_install_card prev_card:none_card title:下载提示 "
       "content:检测到有另一安装进程运行中。 confirm:确认 cancel:\n"},
      {{"--sdk-product=DuneMgr"},
       "[messagebox] card:existing_install_card prev_card:none_card title:提示 "
       "content:检测到拾贝匣引擎已在运行中，请稍候 confirm:确认 cancel:\n"},
      {{"--mode=2"}, nullptr},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    EnableEventDump();
    ASSERT_TRUE(platform::root::EnsureLayout());
    const std::u16string resources = ProductTemp() + u"\\install-resources";
    ASSERT_TRUE(platform::fs::CreateDirectories(resources));
    auto first = StartFirstInstaller();

    std::string err;
    ASSERT_EQ(RunInstallerWithEnvironment({}, &err, c.options), 0) << err;
    const std::string log = InstallerLog();
    SCOPED_TRACE(log);
    // It says why in one line: in the log, and on standard error when it is
    // silent (no box says it).
    const std::string said = "another installer holds the installer lock Global\\NuvarelInstaller.exe; this run ends";
    EXPECT_EQ(Occurrences(log, "[RefuseSecondInstaller]: " + said + "\n"), 1u);
    EXPECT_EQ(Occurrences(err, "NuvarelInstaller: " + said + "\n"), c.box ? 0u : 1u) << err;
    if (c.box) {
      EXPECT_NE(log.find(c.box), std::string::npos);
      const auto show = first.ReadLine();
      ASSERT_TRUE(show);
      EXPECT_TRUE(std::regex_match(*show, std::regex("show 1 \\d+"))) << *show;  // SW_SHOWNORMAL
      const auto activate = first.ReadLine();
      ASSERT_TRUE(activate);
      EXPECT_TRUE(std::regex_match(*activate, std::regex("activate \\d+"))) << *activate;
    } else {
      EXPECT_EQ(log.find("[messagebox]"), std::string::npos);
      EXPECT_EQ(log.find("raised the window"), std::string::npos);
    }
    ExpectInOrder(log, {"[Initialize]: [cmd]: ", "[Initialize]: [Architecture]: ",
                        R"([FarselReportLog][Event]installer_stage, [Param]{)", R"("begin":"1")",
                        R"([FarselReportLog][Event]dt_error, [Param]{"ad_recommend_id":"",)", R"("detail_code_0":"0",)",
                        R"("error_code":"101","error_message":"","error_message_1":"","error_message_2":"",)",
                        R"([FarselReportLog][Event]installer_stage, [Param]{)", R"("begin":"0")", "log end"});
    EXPECT_EQ(log.find("[WinMain]"), std::string::npos);
    EXPECT_EQ(log.find("[Exec]"), std::string::npos);
    EXPECT_EQ(log.find("env_status"), std::string::npos);
    EXPECT_EQ(RegQuery(R"("HKLM\SOFTWARE\Corvane\Nuvarel\Env" /v svid)"), "");
    EXPECT_EQ(RegQuery(R"("HKCU\SOFTWARE\Corvane\Nuvarel\Env" /v svid)"), "");
    EXPECT_TRUE(platform::fs::IsDirectory(resources));  // not cleaned on this way
  }
}

// The first installer shows its real window (on a private X server) and
// waits on its start page; a second one, refused, finds that window by its
// class and raises it, and the first applies it on its window thread.
TEST(Installer, SecondInstallerRaisesTheFirstsWindow) {
  ScopedRoot root;
  testing_support::ScopedXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  const stdfs::path program = stdfs::path(NUVAREL_BIN_DIR) / "NuvarelInstaller";
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), kNoStages.begin(), kNoStages.end());
  auto first = platform::process::Spawn(program, argv);
  ASSERT_TRUE(first);
  std::optional<platform::window::Handle> window;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !window && first->IsRunning() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    window = platform::window::FindWindow(u"nuvarel_install");
  }
  ASSERT_TRUE(window) << InstallerLog();
  EXPECT_EQ(window->pid, static_cast<int32_t>(first->pid()));

  // The second has no display: its box answers at once.
  ASSERT_EQ(RunWithoutStages({}), 0);
  const std::string raised = "window brought to the front at the request of process ";
  std::string log;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       log.find(raised) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = InstallerLog();
  }
  // Two processes write the log: only each one's own lines keep their order.
  EXPECT_NE(log.find("[RefuseSecondInstaller]: raised the window of installer " + std::to_string(first->pid())),
            std::string::npos);
  ExpectInOrder(log, {"window shown (show command 1) at the request of process ", raised});
  // Only the first ran a front end, and it has its window.
  EXPECT_EQ(Occurrences(log, " runs Install"), 1u);
  EXPECT_NE(log.find("[Exec]: InstallWindow runs Install"), std::string::npos);
  EXPECT_TRUE(first->Kill());
  EXPECT_EQ(first->Wait(std::chrono::seconds(30)), platform::process::WaitResult::kExited);
}

TEST(Installer, InstalledEngineIsNotRefused) {
  ScopedRoot root;
  InstallEngine(true);
  auto first = StartFirstInstaller();
  ASSERT_EQ(RunWithoutStages({}), 0);
  const std::string log = InstallerLog();
  EXPECT_EQ(log.find("dt_error"), std::string::npos) << log;
  EXPECT_EQ(log.find("[messagebox]"), std::string::npos) << log;
  ExpectInOrder(log, {"[WinMain]: already install fully wuk. no actual install", "[Exec]: InstallSilent runs no job"});
  EXPECT_NE(RegQuery(R"("HKLM\SOFTWARE\Corvane\Nuvarel\Env" /v svid)"), "");
  // With the engine installed nothing of the configuration is recorded.
  EXPECT_EQ(RegQuery(R"("HKLM\SOFTWARE\Corvane\Nuvarel" /v ChannelId)"), "");
}

// Which front end and job a run gets. These runs have no display: a run
// that would show the window goes on without one when it needs no answer
// of the user, and ends with nothing installed (102) when its start page
// would wait for the user's consent.
TEST(Installer, FrontEndAndJobMatrix) {
  enum Engine { kAbsent, kPartial, kFull };
  enum Way { kSilent, kWithoutWindow, kRefused };
  struct Case {
    Engine engine;
    std::vector<std::string> options;
    Way way;
    std::string choice;  // WinMain's line, "" for none
    std::string exec;    // "" when Exec does not run
  } cases[] = {
      {kAbsent, {}, kRefused, "", ""},
      {kAbsent, {"--mode=1"}, kWithoutWindow, "not install wuk", "InstallSilent runs Install"},
      {kAbsent, {"--mode=2"}, kSilent, "not install wuk", "InstallSilent runs Install"},
      {kFull, {"--mode=2"}, kSilent, "already install fully wuk. no actual install", "InstallSilent runs no job"},
      {kFull, {}, kWithoutWindow, "already install fully wuk. no actual install", "InstallSilent runs no job"},
      {kPartial, {"--mode=2"}, kWithoutWindow, "", "InstallSilent runs Reinstall"},
      {kPartial, {}, kRefused, "", ""},
      {kPartial,
       {"--install-product-type=1"},
       kWithoutWindow,
       "alreay install engine. target is engine. no actual install",
       "InstallSilent runs no job"},
      {kPartial,
       {"--mode=2", "--install-product-type=1"},
       kWithoutWindow,
       "alreay install engine. target is engine. no actual install",
       "InstallSilent runs no job"},
      {kFull,
       {"--install-product-type=1"},
       kWithoutWindow,
       "already install fully wuk. no actual install",
       "InstallSilent runs no job"},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    EnableEventDump();
    if (c.engine != kAbsent) InstallEngine(c.engine == kFull);
    ASSERT_EQ(RunWithoutStages(c.options), c.way == kRefused ? 102 : 0);
    const std::string log = InstallerLog();
    SCOPED_TRACE(c.exec + "\n" + log);
    EXPECT_EQ(log.find("[WinMain]: Installed with silent mode") != std::string::npos, c.way == kSilent);
    EXPECT_EQ(log.find("the install window cannot be shown; the run goes on without a window") != std::string::npos,
              c.way == kWithoutWindow);
    EXPECT_EQ(log.find("the start page cannot be shown; nothing is installed") != std::string::npos, c.way == kRefused);
    if (c.way == kRefused) {
      EXPECT_EQ(log.find("[Exec]"), std::string::npos);
      EXPECT_EQ(log.find("[OnInstallCtrl]"), std::string::npos);
      EXPECT_EQ(Occurrences(log, "[WinMain]: "), 1u);
      continue;
    }
    if (!c.choice.empty()) ExpectInOrder(log, {"[WinMain]: " + c.choice, "[Exec]: " + c.exec});
    if (c.choice.empty()) ExpectInOrder(log, {"[Exec]: " + c.exec});
    const bool job = !c.exec.ends_with("no job");
    // The engine laid in place here has no app-state row of the installer's;
    // a run that finds it installed writes that row, and says so.
    const size_t settled = Occurrences(log, "[WinMain]: install state of an installed engine set to Installed");
    EXPECT_EQ(settled, c.engine != kAbsent && !job ? 1u : 0u);
    EXPECT_EQ(Occurrences(log, "[WinMain]: ") - settled, 1u + (c.choice.empty() ? 0u : 1u));
    // A job reports its start; every run here completes, reports it ...
    EXPECT_EQ(log.find("[OnInstallCtrl]: stage 1 (Start)") != std::string::npos, job);
    EXPECT_NE(log.find("[OnInstallCtrl]: stage 8 (Complete)"), std::string::npos);
    EXPECT_NE(log.find(R"([FarselReportLog][Event]common_action, [Param]{)"), std::string::npos);
    // ... and starts the engine's client (pull-up type 1).
    EXPECT_NE(log.find(R"([FarselReportLog][Event]installer_launch_store, [Param]{)"), std::string::npos);
    EXPECT_EQ(log.find("dt_error"), std::string::npos);
  }
}

// A partly installed engine is repaired from the library's backup; without
// one the run ends with 107 and leaves no empty library behind.
TEST(Installer, RepairOfAPartlyInstalledEngine) {
  for (const bool backup : {true, false}) {
    ScopedRoot root;
    EnableEventDump();
    InstallEngine(false, backup);
    const std::u16string library =
        MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false) + u"\\store_ui_dll.dll";
    // Without a backup the run is handed to an install of the client (here
    // one that installs nothing: these runs have no stages).
    ASSERT_EQ(RunWithoutStages({"--mode=2"}), 0);
    const std::string log = InstallerLog();
    SCOPED_TRACE(log);
    std::string content;
    EXPECT_EQ(platform::fs::ReadFile(library, &content), backup);
    if (backup) {
      EXPECT_EQ(content, "store ui");
      ExpectInOrder(log, {"[OnInstallCtrl]: stage 5 (InstallBegin)", "[OnInstallCtrl]: stage 8 (Complete)"});
    } else {
      ExpectInOrder(log, {"[OnInstallCtrl]: stage 5 (InstallBegin)",
                          "[Main]: client library cannot be restored; installing the client again",
                          "[OnInstallCtrl]: stage 8 (Complete)"});
      EXPECT_EQ(log.find("switch to normal mode fail"), std::string::npos);
    }
  }
}

TEST(Installer, FoldersOnTheBetterOfTwoDrives) {
  ScopedRoot root;
  EnableEventDump();
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const auto volume = [&](int disk, bool ssd, uint64_t free) {
    return nlohmann::json{{"type", "fixed"}, {"file_system", "NTFS"}, {"disk", disk},
                          {"ssd", ssd},      {"free_bytes", free},    {"total_bytes", 2000 * kGiB}};
  };
  stdfs::create_directories(root.path() / "drive_d");
  root.WriteMachineJson({{"drives", {{"C", volume(0, false, 400 * kGiB)}, {"D", volume(1, true, 100 * kGiB)}}}});
  ASSERT_EQ(RunWithoutStages({"--mode=2"}), 0);
  const std::string log = InstallerLog();
  ExpectInOrder(log, {"[DiskInfoList]: [Root:D:/][Total:2147483648000][Free:107374182400][System:N][SSD:Y][USB:N]"
                      "[Enough:Y] | [Root:C:/][Total:2147483648000][Free:429496729600][System:Y][SSD:N][USB:N]"
                      "[Enough:Y]\n",
                      "[Directory]: install:D:\\Program Files\\Corvane\\Nuvarel data:D:\\Program Files\\Corvane\\"
                      "NuvarelData component:D:\\Program Files\\Corvane\\NuvarelData\\Component\n"});

  // A requested folder on a candidate drive takes the data folder there too.
  ASSERT_EQ(RunWithoutStages({"--mode=2", "--install-directory=C:/Games/Nuvarel/"}), 0);
  const std::string second = InstallerLog().substr(log.size());
  ExpectInOrder(second, {"[GetSuitableDisk]: GetSuitableDisk expected disk:D strategy:",
                         " actual: disk:C ssd_type:2 "
                         "path:C:/Games/Nuvarel/\n",
                         "[FarselReportLog][Event]installer_disk_confirm, [Param]{",
                         "[Directory]: install:C:\\Games\\Nuvarel data:C:\\Program Files\\Corvane\\NuvarelData "});
  // The event, raised while the configuration starts, carries the run's
  // common keys and the chosen drive's own strategy.
  const size_t event = second.find("[FarselReportLog][Event]installer_disk_confirm, [Param]{");
  ASSERT_NE(event, std::string::npos);
  const std::string line = second.substr(event, second.find('\n', event) - event);
  EXPECT_NE(line.find(R"("installer_version":")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("channel_id":")"), std::string::npos) << line;
  std::smatch strategy;
  ASSERT_TRUE(std::regex_search(second, strategy, std::regex(R"(expected disk:D strategy:(-?\d+) )")));
  EXPECT_NE(line.find(R"("disk_strategy":")" + strategy[1].str() + "\""), std::string::npos) << line;
  EXPECT_TRUE(stdfs::is_directory(root.drive_c() / "Games" / "Nuvarel"));
}

TEST(Installer, InstallResourcesFolderIsRemoved) {
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  const std::u16string resources = ProductTemp() + u"\\install-resources";
  ASSERT_TRUE(platform::fs::CreateDirectories(resources + u"\\carousel"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(resources + u"\\carousel\\1.png", "png"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(ProductTemp() + u"\\keep.txt", "kept"));
  ASSERT_EQ(RunWithoutStages({"--mode=2"}), 0);
  EXPECT_FALSE(platform::fs::Exists(resources));
  EXPECT_TRUE(platform::fs::Exists(ProductTemp() + u"\\keep.txt"));
}

using testing_support::kExpiredDates;
using testing_support::kFutureDates;

// A deployment settings file that cannot be used ends the run at once with
// its own exit code and a line on standard error and in the log, instead of
// going on against the built-in hosts (or reading or waiting without end).
TEST(Installer, UnusableDeploymentSettingsEndTheRun) {
  ScopedRoot root;
  const stdfs::path dir = root.path() / "settings";
  stdfs::create_directories(dir);
  const stdfs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing_support::WriteHostFile(dir / "invalid.json", R"({"web_api": {"production_host": 5}})");
  testing_support::WriteHostFile(dir / "no_bundle.json", R"({"extra_ca_bundle": "/nonexistent/ca.pem"})");
  // A bundle with no certificate in it: TLS would fail every transfer, after
  // its retries, without naming the bundle.
  const stdfs::path empty_bundle = dir / "empty.pem";
  testing_support::WriteHostFile(empty_bundle, "# certificates go here\n");
  testing_support::WriteHostFile(dir / "empty_bundle.json",
                                 nlohmann::json{{"extra_ca_bundle", empty_bundle.string()}}.dump());
  // A good authority followed by a damaged block (a BEGIN line, a NUL byte
  // and one more byte), which OpenSSL's file loader refuses as a whole.
  const testing_support::TestCa ca(dir / "ca");
  ASSERT_TRUE(ca.ok());
  const stdfs::path damaged_bundle = dir / "damaged.pem";
  testing_support::WriteHostFile(
      damaged_bundle, testing_support::ReadHostFile(ca.ca_path()) + std::string("-----BEGIN CERTIFICATE-----\0A", 29));
  testing_support::WriteHostFile(dir / "damaged_bundle.json",
                                 nlohmann::json{{"extra_ca_bundle", damaged_bundle.string()}}.dump());
  // Bundles whose only authority is out of its dates at the run's time:
  // TLS would fail every transfer ("certificate has expired").
  const testing_support::TestCa expired(dir / "expired", kExpiredDates);
  const testing_support::TestCa future(dir / "future", kFutureDates);
  ASSERT_TRUE(expired.ok() && future.ok());
  testing_support::WriteHostFile(dir / "expired_bundle.json",
                                 nlohmann::json{{"extra_ca_bundle", expired.ca_path().string()}}.dump());
  testing_support::WriteHostFile(dir / "future_bundle.json",
                                 nlohmann::json{{"extra_ca_bundle", future.ca_path().string()}}.dump());
  // A report key that is not one: every event would be stored, never sent.
  testing_support::WriteHostFile(
      dir / "not_a_key.json",
      nlohmann::json{
          {"report_server", {{"public_key", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n"}}}}
          .dump());
  const struct {
    std::string file;
    std::string names;  // what the line names besides the file
  } cases[] = {
      {dir.string(), ""},   // a folder
      {"/dev/zero", ""},    // never ends
      {fifo.string(), ""},  // nobody writes
      {(dir / "missing.json").string(), ""},
      {(dir / "invalid.json").string(), ""},
      {(dir / "no_bundle.json").string(), "the CA bundle /nonexistent/ca.pem"},
      {(dir / "empty_bundle.json").string(), "the CA bundle " + empty_bundle.string() + ", which cannot be used"},
      {(dir / "damaged_bundle.json").string(), "the CA bundle " + damaged_bundle.string() + ", which cannot be used"},
      {(dir / "expired_bundle.json").string(),
       "the CA bundle " + expired.ca_path().string() +
           ", which cannot be used: no certificate in it may verify a server at 2"},
      {(dir / "expired_bundle.json").string(),
       ": line 1: \"CN = Nuvarel Test CA expired\" expired at 2002-01-01 00:00:00 UTC"},
      {(dir / "future_bundle.json").string(),
       ": line 1: \"CN = Nuvarel Test CA future\" is not valid before 2200-01-01 00:00:00 UTC"},
      {(dir / "not_a_key.json").string(), "public_key"},
  };
  for (const auto& [file, names] : cases) {
    SCOPED_TRACE(file);
    std::string err;
    EXPECT_EQ(RunInstallerWithEnvironment({"NUVAREL_DEPLOYMENT=" + file}, &err), 110);
    EXPECT_NE(err.find("the deployment settings file " + file + " (NUVAREL_DEPLOYMENT)"), std::string::npos) << err;
    EXPECT_NE(err.find(names), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string log = InstallerLog();
    EXPECT_NE(log.find("[Initialize]: cannot start: the deployment settings file " + file), std::string::npos) << log;
    EXPECT_EQ(log.find("[WinMain]"), std::string::npos) << log;
    platform::fs::RemoveAll(ProductTemp() + u"\\nuvarel_install.log");
  }
}

// A CA bundle whose other certificates still verify servers starts the run:
// each block TLS will not use for a server (trust settings that leave servers
// out or reject them, a copy of an earlier certificate, an authority out of
// its dates) is named in the log.
TEST(Installer, BundleBlocksNotUsedForServersAreLoggedNotRefused) {
  ScopedRoot root;
  const stdfs::path dir = root.path() / "settings";
  const testing_support::TestCa ca(dir / "ca");
  const testing_support::TestCa other(dir / "other");
  const testing_support::TestCa expired(dir / "expired", kExpiredDates);
  const testing_support::TestCa future(dir / "future", kFutureDates);
  ASSERT_TRUE(ca.ok() && other.ok() && expired.ok() && future.ok());
  const std::string good = ReadHostFile(ca.ca_path());
  const std::string unrelated = ReadHostFile(other.ca_path());
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } cases[] = {
      {"client-only unrelated", good + testing_support::AsTrustedCertificates(unrelated, {"clientAuth"}),
       "\"CN = Nuvarel Test CA other\" carries trust settings that do not allow server authentication"},
      {"server-rejected unrelated", good + testing_support::AsTrustedCertificates(unrelated, {}, {"serverAuth"}),
       "\"CN = Nuvarel Test CA other\" carries trust settings that do not allow server authentication"},
      {"client-only copy of itself", good + testing_support::AsTrustedCertificates(good, {"clientAuth"}),
       "is a copy of the certificate at line 1"},
      {"expired unrelated", good + ReadHostFile(expired.ca_path()),
       "\"CN = Nuvarel Test CA expired\" expired at 2002-01-01 00:00:00 UTC"},
      {"not yet valid unrelated", ReadHostFile(future.ca_path()) + good,
       "line 1: \"CN = Nuvarel Test CA future\" is not valid before 2200-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path bundle = dir / (std::string(c.name) + ".pem");
    const stdfs::path settings = dir / (std::string(c.name) + ".json");
    testing_support::WriteHostFile(bundle, c.text);
    testing_support::WriteHostFile(settings, nlohmann::json{{"extra_ca_bundle", bundle.string()}}.dump());
    std::string err;
    EXPECT_NE(RunInstallerWithEnvironment({"NUVAREL_DEPLOYMENT=" + settings.string()}, &err), 110) << err;
    EXPECT_EQ(err.find("cannot start"), std::string::npos) << err;
    const std::string log = InstallerLog();
    const std::string line = "[CA bundle] " + bundle.string() + ": not used to verify servers: line ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    platform::fs::RemoveAll(ProductTemp() + u"\\nuvarel_install.log");
  }
}

// A root the installer cannot use is not taken for another installer: the run
// says so and ends with its own exit code. A root below /proc, a file system
// that keeps no ACLs, is refused by a run as root before the lock: who else
// may change the folders there cannot be read.
TEST(Installer, UnusableRootEndsTheRunWithAnError) {
  ScopedRoot root;
  const stdfs::path file = root.path() / "a_file";
  testing_support::WriteHostFile(file, "x");
  const bool as_root = ::geteuid() == 0;
  const struct {
    std::string dir;
    int code;
    std::string says;
  } cases[] = {
      {file.string(), 111, "the installer lock Global\\NuvarelInstaller.exe cannot be taken"},
      {"/proc/nuvarel-root", as_root ? 110 : 111,
       as_root ? "the ACL of the folder /proc cannot be read"
               : "the installer lock Global\\NuvarelInstaller.exe cannot be taken"},
      {(root.path() / std::string(4200, 'r')).string(), 111,
       "the installer lock Global\\NuvarelInstaller.exe cannot be taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.substr(0, 80));
    std::string err;
    EXPECT_EQ(RunInstallerWithEnvironment({"NUVAREL_ROOT=" + c.dir}, &err), c.code);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    if (c.code == 111) {
      EXPECT_NE(err.find("the folder " + c.dir + " cannot be used"), std::string::npos) << err.substr(0, 300);
    }
  }
}

// A relative root would be laid out below whatever folder the run started
// in: refused like the other roots that cannot be used, before anything is
// made there.
TEST(Installer, RelativeRootEndsTheRunWithAnError) {
  ScopedRoot root;
  const stdfs::path start = root.path() / "start";
  stdfs::create_directories(start);
  std::string err;
  EXPECT_EQ(
      RunInstallerWithEnvironment({"--chdir=" + start.string(), "NUVAREL_ROOT=relative/root"}, &err, {"--mode=2"}),
      111);
  EXPECT_NE(err.find("the root NUVAREL_ROOT=relative/root is a relative path"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(stdfs::exists(start / "relative")) << "a root was laid out below the working folder";
}

// The folder of the registry hives cannot be used: the run says so at once
// and ends with the unusable root's exit code; `reg` says so too.
TEST(Installer, UnusableRegistryFolderEndsTheRun) {
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  const stdfs::path folder = root.path() / "registry";
  testing_support::WriteHostFile(folder, "not a folder");
  std::string err;
  EXPECT_EQ(RunInstallerWithEnvironment({}, &err, {"--mode=2"}), 111);
  const std::string line = "the registry folder " + folder.string() + " cannot be used (it is not a folder)";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(InstallerLog().find("[Initialize]: cannot start: " + line), std::string::npos) << InstallerLog();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "HKLM\\SOFTWARE"}, {"add", "HKCU\\Software\\x", "/f"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(RunBounded("reg", {}, args, &err), 1);
    EXPECT_EQ(err, "ERROR: " + line + ".\n");
  }
}

// Whatever stands at a hive's path that is not a regular file is kept aside
// like a damaged hive, and a fresh hive takes its place: the run neither
// blocks opening it nor fails late. `reg` does the same.
TEST(Installer, HiveThatIsNoFileIsSetAside) {
  for (const Odd kind : {Odd::kFifo, Odd::kFolder, Odd::kLinkToDevZero}) {
    for (const std::string program : {"NuvarelInstaller", "reg"}) {
      SCOPED_TRACE(std::string(testing_support::Name(kind)) + " " + program);
      ScopedRoot root;
      ASSERT_TRUE(platform::root::EnsureLayout());
      const stdfs::path hive = root.path() / "registry" / "HKLM.db";
      testing_support::Make(kind, hive);
      const struct stat before = [&] {
        struct stat st {};
        ::lstat(hive.c_str(), &st);
        return st;
      }();
      std::string err;
      if (program == "reg") {
        EXPECT_EQ(RunBounded("reg", {}, {"add", "HKLM\\SOFTWARE\\Corvane\\Nuvarel", "/v", "x", "/d", "1", "/f"}, &err),
                  0);
      } else {
        EXPECT_EQ(RunInstallerWithEnvironment({}, &err, {"--mode=2"}), 0);
      }
      // Named for what it is, in the log and on standard error alike.
      const std::string line =
          "registry: the hive " + hive.string() + " is not a regular file; kept as " + hive.string() + ".corrupt-";
      if (program != "reg") {
        EXPECT_NE(InstallerLog().find(line), std::string::npos) << InstallerLog();
      }
      EXPECT_NE(err.find(line), std::string::npos) << err;
      // Kept as it was, under the dated name.
      std::vector<stdfs::path> kept;
      for (const auto& entry : stdfs::directory_iterator(hive.parent_path())) {
        if (entry.path().filename().string().rfind("HKLM.db.corrupt-", 0) == 0) kept.push_back(entry.path());
      }
      ASSERT_EQ(kept.size(), 1u);
      struct stat after {};
      ASSERT_EQ(::lstat(kept[0].c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      // The fresh hive holds what the run wrote.
      const std::string product = RegQuery(R"("HKLM\SOFTWARE\Corvane\Nuvarel")");
      EXPECT_NE(product.find(program == "reg" ? "x    REG_SZ    1\n" : "ChannelId    REG_QWORD"), std::string::npos)
          << product;
    }
  }
}

// On an installed root, a journal of the machine hive that is not a regular
// file: the run goes on, the log names it, and the engine stays installed
// (the hive keeps what was folded into its file); `reg` reads it too.
TEST(Installer, HiveJournalThatIsNoFileIsSetAsideAndTheEngineStaysInstalled) {
  const struct {
    const char* journal;
    Odd kind;
  } cases[] = {{"-shm", Odd::kFifo}, {"-wal", Odd::kFolder}, {"-wal", Odd::kLinkToDevZero}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + " " + testing_support::Name(c.kind));
    ScopedRoot root;
    InstallEngine(true);
    platform::registry::CloseHives();
    const stdfs::path hive = root.path() / "registry" / "HKLM.db";
    const stdfs::path journal = hive.string() + c.journal;
    testing_support::Make(c.kind, journal);
    std::string err;
    EXPECT_EQ(RunInstallerWithEnvironment({}, &err), 0) << err;
    const std::string log = InstallerLog();
    EXPECT_NE(log.find("registry: the hive journal " + journal.string() + " is not a regular file; kept as " +
                       journal.string() + ".corrupt-"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("already install fully wuk. no actual install"), std::string::npos) << log;
    EXPECT_NE(RegQuery(R"("HKLM\SOFTWARE\Corvane\Nuvarel" /v Version)").find("3.0.86.9"), std::string::npos);
    std::vector<stdfs::path> kept;
    for (const auto& entry : stdfs::directory_iterator(hive.parent_path())) {
      if (entry.path().filename().string().starts_with(journal.filename().string() + ".corrupt-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(stdfs::symlink_status(kept[0]).type(), c.kind == Odd::kFifo     ? stdfs::file_type::fifo
                                                     : c.kind == Odd::kFolder ? stdfs::file_type::directory
                                                                              : stdfs::file_type::symlink);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(hive)));
  }
}

// A resumed run whose task is damaged, or not a file at all, goes on with
// the default configuration, as before; the task is kept aside and the Run
// value goes, so the installer is not started again at every log-on.
TEST(Installer, DamagedContinueInstallTaskIsSetAside) {
  constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string valid = R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})";
  // Text to write, or something that is no file.
  const struct {
    const char* name;
    std::optional<Odd> kind;
    std::string text;
  } cases[] = {
      {"garbage", std::nullopt, "\x01\xfe garbage"},
      {"truncated", std::nullopt, valid.substr(0, valid.size() / 2)},
      {"wrong types", std::nullopt, R"({"count":"1","display_name":0,"installer_param":{},"timestamp":"0"})"},
      {"count 9", std::nullopt, R"({"count":9,"display_name":"","installer_param":"{}","timestamp":0})"},
      {"5 MiB", std::nullopt,
       R"({"count":1,"display_name":"","installer_param":")" + std::string(5 << 20, 'x') + R"(","timestamp":0})"},
      {"empty", std::nullopt, ""},
      {"a folder", Odd::kFolder, ""},
      {"a link to /dev/zero", Odd::kLinkToDevZero, ""},
      {"a FIFO", Odd::kFifo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    ASSERT_TRUE(platform::root::EnsureLayout());
    MultiInst::GetInstance().Init(u"Nuvarel");
    const std::u16string folder = MultiInst::GetInstance().GetDataPath(true) + u"\\continue_install_task";
    ASSERT_TRUE(platform::fs::CreateDirectories(folder));
    const stdfs::path task = *platform::fs::ToHostPath(folder + u"\\task.json");
    if (c.kind) {
      testing_support::Make(*c.kind, task);
    } else {
      testing_support::WriteHostFile(task, c.text);
    }
    ASSERT_TRUE(
        base::RegWriteString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"\"launcher\" --auto-continue-install"));
    platform::registry::CloseHives();

    std::string err;
    EXPECT_EQ(RunInstallerWithEnvironment({}, &err, {"--auto-continue-install=1", "--mode=2"}), 0)
        << "(" << kNotEnded << ": it did not end)";
    const std::string log = InstallerLog();
    EXPECT_NE(log.find("auto continue install but not find task info. abort!!"), std::string::npos) << log;

    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(task)));
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(task.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(task\.json\.corrupt-\d+)"))) << names[0];
    const stdfs::path kept = task.parent_path() / names[0];
    EXPECT_NE(log.find("continue install task damaged: "), std::string::npos) << log;
    if (!c.kind) {
      EXPECT_EQ(ReadHostFile(kept), c.text);
    } else if (*c.kind == Odd::kFolder) {
      EXPECT_TRUE(stdfs::is_directory(kept / "inside"));
    } else if (*c.kind == Odd::kLinkToDevZero) {
      EXPECT_EQ(stdfs::read_symlink(kept), "/dev/zero");
    } else {
      EXPECT_TRUE(stdfs::is_fifo(kept));
    }
    EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kRunKey, u"NuvarelInstaller", u"absent"), u"absent");
    platform::registry::CloseHives();
  }
}

}  // namespace
