// The repair of an incomplete engine: the library restore with and without a
// backup, the registrations it redoes, the context-menu programs by Windows
// version, the show request to the fake client and the AI assistant query.
#include "src/impl/reinstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <ios>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "common/base/process_util.h"
#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "src/global_config.h"
#include "src/impl/context_menu.h"
#include "src/impl/install_state_store.h"
#include "src/impl/store_ui_support.h"
#include "src/impl/test_job.h"
#include "testing/fake_client.h"
#include "testing/private_mounts.h"
#include "testing/scoped_root.h"

namespace {

using install_test::Recording;
using install_test::RecordingFrontEnd;
using install_test::ScriptJob;
using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr char16_t kUninstallEntry[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nuvarel";

std::filesystem::path Host(std::u16string_view path) { return *platform::fs::ToHostPath(path); }

class ReinstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Elevated, as the client is: both sides use the Global namespace.
    root_.WriteMachineJson({{"elevated", true}});
    MultiInst& inst = MultiInst::GetInstance();
    inst.Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("reinstall_test", std::ios_base::trunc);
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    // An engine installed but without its store UI library.
    ASSERT_TRUE(
        base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentOther), u"Version", u"5.1.0.0"));
    ASSERT_TRUE(
        base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentClient), u"Version", u"5.1.0.7"));
    client_ = Host(inst.GetComponentBinPath(kComponentClient, true));
    testing_support::WriteHostFile(client_ / "NuvarelStore.exe", "");
    testing_support::WriteHostFile(client_ / "Nuvarel.exe", "");
    GlobalConfig::GetInstance().install_config.nuvarel_main_version = "5.1.0.0";
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }
  void TearDown() override { ipc::IpcContext::Instance().Uninit(); }

  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  stdfs::path Library() const { return client_ / "store_ui_dll.dll"; }
  static stdfs::path Backup() { return Host(store_ui::support::GetStoreUiBackupPath()); }
  stdfs::path Calls() const { return root_.path() / "calls.txt"; }

  // A program at the Windows path that appends "<file name>|<args>|" and a line
  // end to calls.txt, then exits with the code, or first sleeps long
  // (writing its pid to hang.pid) when asked to hang.
  void InstallProgram(std::u16string_view path, int exit_code, bool hang = false) {
    const stdfs::path host = Host(path);
    stdfs::create_directories(host.parent_path());
    std::ofstream script(host);
    script << "#!/bin/sh\nprintf '%s|' '" << host.filename().string() << "' \"$@\" >> '" << Calls().string()
           << "'\necho >> '" << Calls().string() << "'\n";
    if (hang) script << "echo $$ >> '" << (root_.path() / "hang.pid").string() << "'\nexec sleep 60\n";
    script << "exit " << exit_code << "\n";
    script.close();
    ::chmod(host.c_str(), 0755);
  }
  std::vector<std::string> CallLines() const {
    std::vector<std::string> lines;
    std::ifstream in(Calls());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Pauses the library restore asked for, instead of sleeping.
  Reinstall::Timings FastTimings(std::chrono::milliseconds program_wait = kContextMenuProgramWait) {
    return {[this](std::chrono::milliseconds pause) { pauses_.push_back(pause); }, program_wait};
  }

  // Runs a whole repair on this thread on a recording front end; without an install job to hand
  // the run to unless one is given.
  InstErrorCode RunJob(Reinstall::InstallJobFactory install_job = nullptr) {
    auto front_end = std::make_shared<RecordingFrontEnd>(recording_);
    auto job = std::make_shared<Reinstall>(front_end);
    job->set_timings(FastTimings());
    job->set_install_job_factory(std::move(install_job));
    return job->Main();
  }
  std::vector<InstallStage> Stages() {
    std::vector<InstallStage> stages;
    for (const InstallNotice& n : recording_->Notices()) stages.push_back(n.stage);
    return stages;
  }
  static bool Registered() {
    return base::RegReadString(HKEY_LOCAL_MACHINE, kUninstallEntry, u"DisplayVersion", u"") != u"";
  }

  testing_support::ScopedRoot root_;
  stdfs::path client_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
};

TEST_F(ReinstallTest, RestoresTheLibraryAndRedoesTheRegistrations) {
  testing_support::WriteHostFile(Backup(), "library bytes");
  InstallProgram(base::kRegistrationHelperPath, 0);
  // A client type for which the .apk association is made.
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetInstance().GetComponentKey(kComponentOther),
                                  u"ClientType", 0));
  auto client = testing_support::StartFakeClient({"listen"});
  auto assistant = testing_support::StartFakeClient({"listen", "--type", "10015", "--answer", "70001={\"ok\":1}"});
  ASSERT_TRUE(client && assistant);

  EXPECT_EQ(RunJob(), kInstSuccess);
  EXPECT_EQ(testing_support::ReadHostFile(Library()), "library bytes");
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), 0);
  EXPECT_EQ(Stages(), (std::vector<InstallStage>{InstallStage::Start, InstallStage::InstallBegin,
                                                 InstallStage::InstallEnd, InstallStage::Complete}));
  // Links, association, context menu, uninstall entry.
  namespace folders = platform::special_folders;
  EXPECT_FALSE(platform::fs::ListDirectory(*folders::FolderPath(folders::kCsidlDesktop)).empty());
  EXPECT_FALSE(platform::fs::ListDirectory(*folders::FolderPath(folders::kCsidlCommonPrograms)).empty());
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, u"Software\\Classes\\.apk", u"", u""), u"Nuvarel.apk");
  EXPECT_EQ(CallLines(),
            (std::vector<std::string>{"regsvr32.exe|/s|" + base::WideToUtf8(GetContextMenuExtPath()) + "|"}));
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kUninstallEntry, u"DisplayVersion", u""), u"5.1.0.0");
  // The show request, then the query, which ended before the job did.
  const auto shown = client->ReadLine();
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::parse(*shown), (json{{"msg_id", 10011},
                                       {"from", 10008},
                                       {"data", {{"show_main_window", true}, {"show_tray", true}}},
                                       {"handle_self_ipc", true}}));
  EXPECT_EQ(assistant->ReadLine(), R"({"data":null,"query":70001})");

  const auto completes = nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_install_complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].params.at("error_code"), "0");
  EXPECT_EQ(completes[0].params.at("duration_time"), "0");
  EXPECT_TRUE(pauses_.empty());
}

// A repair whose last state ("Installed") cannot be stored is no success:
// on a full disk of the databases the run ends with the disk check's code
// and line, on one that turned read-only with the unusable store's naming
// the database; either way it tells what the row that peers read holds,
// and neither the end of the install nor its completion is posted.
TEST_F(ReinstallTest, AnInstalledStateThatCannotBeStoredFailsTheRepair) {
  if (!testing_support::PrivateMounts()) GTEST_SKIP() << "needs the right to mount a file system (root)";
  const stdfs::path folder = Host(MultiInst::GetInstance().GetAppDataPath(kAppDataDb, true));
  const stdfs::path db = folder / "install_states.db";
  const struct {
    const char* name;
    InstErrorCode code;
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"a full disk", kInstDiskSpace,
       [&] {
         std::ofstream fill(folder / "fill", std::ios::binary);
         const std::string block(4096, '\0');
         while (fill.write(block.data(), block.size())) {
         }
       },
       "NuvarelInstaller: not enough disk space at " + folder.string() + ": "},
      {"a disk turned read-only", kInstRootUnusable,
       [&] { ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0); },
       "NuvarelInstaller: the database " + db.string() + " cannot be used ("},
  };
  testing_support::WriteHostFile(Backup(), "library bytes");
  GlobalConfig::GetInstance().install_config.app_id = "com.example.repair";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_ = std::make_shared<Recording>();
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m"), 0);
    // The row a killed install left.
    AppInstallState row;
    row.pkgname = "com.example.repair";
    row.status = "Installing";
    row.engineProgress = true;
    ASSERT_TRUE(StoreInstallState(row));
    c.make();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunJob(), c.code);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), c.code);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Read again, or, where the database cannot even be opened for that,
    // as this run last wrote it.
    EXPECT_NE(err.find("NuvarelInstaller: the engine is installed, but its install state could not be stored: the "
                       "installer's row (package \"com.example.repair\"), which other programs read, "),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.find("read, says \"paused\"\n") != std::string::npos ||
                err.find("; this run last stored \"paused\" there\n") != std::string::npos)
        << err;
    EXPECT_EQ(Stages(),
              (std::vector<InstallStage>{InstallStage::Start, InstallStage::InstallBegin, InstallStage::Error}));
    const auto completes = nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_install_complete");
    ASSERT_FALSE(completes.empty());
    EXPECT_EQ(completes.back().params.at("error_code"), std::to_string(c.code));
    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
  }
}

TEST_F(ReinstallTest, WithoutACopyAnExistingLibraryStaysAsItIs) {
  const struct {
    const char* name;
    bool backup_is_folder;
  } cases[] = {{"no backup", false}, {"a backup that cannot be read", true}};
  for (const auto& c : cases) {
    stdfs::remove_all(Backup());
    if (c.backup_is_folder) stdfs::create_directories(Backup());
    testing_support::WriteHostFile(Library(), "installed library");
    pauses_.clear();
    Reinstall job{std::weak_ptr<IInstallNotify>()};
    job.set_timings(FastTimings());
    EXPECT_TRUE(job.Run(u"5.1.0.0", MakeRepairOptions(InstallConfig())));
    EXPECT_EQ(testing_support::ReadHostFile(Library()), "installed library") << c.name;
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000))) << c.name;
    EXPECT_EQ(platform::fs::ListDirectory(platform::fs::ToWindowsPath(client_)).size(), 3u) << c.name;
  }
}

TEST_F(ReinstallTest, NoLibraryAtTheEndFailsWith107AndRegistersNothing) {
  InstallProgram(base::kRegistrationHelperPath, 0);
  const struct {
    const char* name;
    bool backup;
    bool folder_at_library;
  } cases[] = {
      // An empty library would make the next run take the engine for complete.
      {"no backup and no library", false, false},
      {"a library path that cannot be opened", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_ = std::make_shared<Recording>();
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    GlobalConfig::GetInstance().ResetRunResult();
    stdfs::remove_all(Library());
    if (c.backup) testing_support::WriteHostFile(Backup(), "library bytes");
    if (c.folder_at_library) stdfs::create_directories(Library());

    EXPECT_EQ(RunJob(), kInstRepairFailed);
    EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), 107);
    EXPECT_EQ(stdfs::exists(Library()), c.folder_at_library);
    EXPECT_EQ(Stages(),
              (std::vector<InstallStage>{InstallStage::Start, InstallStage::InstallBegin, InstallStage::Error}));
    const auto errors = nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].params.at("error_code"), "107");
    EXPECT_EQ(errors[0].params.at("detail_code_0"), "0");
    const auto completes = nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_install_complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].params.at("error_code"), "107");
    // No half-made copy is left beside the library.
    for (const auto& entry : stdfs::directory_iterator(client_)) {
      EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
    }
  }
  EXPECT_FALSE(Registered());
  EXPECT_TRUE(CallLines().empty());
  EXPECT_TRUE(
      platform::fs::ListDirectory(*platform::special_folders::FolderPath(platform::special_folders::kCsidlDesktop))
          .empty());
  const std::string log = Log();
  EXPECT_NE(log.find("[Main]: switch to normal mode fail\n"), std::string::npos) << log;
}

// A library that cannot be put back hands the run to a job that installs
// the client again, on the same front end: its result is the run's, and no
// repair failure is reported.
TEST_F(ReinstallTest, ALibraryThatCannotBeRestoredIsInstalledAgain) {
  const struct {
    const char* name;
    InstErrorCode install_result;
  } cases[] = {{"install succeeds", kInstSuccess}, {"install fails", kInstDownload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_ = std::make_shared<Recording>();
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    stdfs::remove_all(Library());
    stdfs::remove_all(Backup());
    int made = 0;
    const InstErrorCode result = RunJob([&](std::weak_ptr<IInstallNotify> front_end) {
      ++made;
      return std::make_shared<ScriptJob>(front_end, [&c](ScriptJob& job) {
        job.NotifyStart();
        if (c.install_result == kInstSuccess) {
          job.NotifyComplete();
        } else {
          job.NotifyError(c.install_result, "Install::DownloadStage");
        }
        return c.install_result;
      });
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(result, c.install_result);
    const InstallStage last = c.install_result == kInstSuccess ? InstallStage::Complete : InstallStage::Error;
    // One start notice for the run: the repair's.
    EXPECT_EQ(Stages(), (std::vector<InstallStage>{InstallStage::Start, InstallStage::InstallBegin, last}));
    for (const auto& error : nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error")) {
      EXPECT_NE(error.params.at("error_code"), "107");
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("client library cannot be restored; installing the client again"), std::string::npos) << log;
  EXPECT_EQ(log.find("switch to normal mode fail"), std::string::npos) << log;
}

// Once the run is the install job's, a stop reaches it, also one that came
// while the repair was still trying. A stop that is lost fails the case
// after a generous deadline instead of hanging the test.
TEST_F(ReinstallTest, AStopReachesTheInstallJob) {
  constexpr auto kDeadline = std::chrono::minutes(1);
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "stop during the repair" : "stop during the install");
    stdfs::remove_all(Library());
    auto front_end = std::make_shared<RecordingFrontEnd>(recording_);
    auto repair = std::make_shared<Reinstall>(front_end);
    std::promise<void> started;
    std::shared_ptr<ScriptJob> install;
    repair->set_timings({[&](std::chrono::milliseconds) {
                           if (early) repair->Stop();
                         },
                         kContextMenuProgramWait});
    repair->set_install_job_factory([&](std::weak_ptr<IInstallNotify> notify) {
      install = std::make_shared<ScriptJob>(notify, [&](ScriptJob& job) {
        started.set_value();
        while (job.control_state() != ControlState::kStopped) job.WaitWhilePaused();
        return kInstCancelled;
      });
      return install;
    });
    auto main = std::async(std::launch::async, [&] { return repair->Main(); });
    ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready) << "no install job was started";
    if (!early) repair->Stop();
    if (main.wait_for(kDeadline) != std::future_status::ready) {
      install->Stop();  // lets the repair return, so that the case can end
      FAIL() << "the stop did not reach the install job";
    }
    EXPECT_EQ(main.get(), kInstCancelled);
  }
}

// The uninstall entry's version: the source's main version, or the
// installed one when the source has none.
TEST_F(ReinstallTest, TheUninstallEntryKeepsAVersion) {
  testing_support::WriteHostFile(Backup(), "library bytes");
  const struct {
    std::optional<std::string> configured;
    const char16_t* shown;
  } cases[] = {{"6.0.0.1", u"6.0.0.1"}, {"", u"5.1.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    GlobalConfig::GetInstance().install_config.nuvarel_main_version = c.configured;
    ASSERT_EQ(RunJob(), kInstSuccess);
    EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kUninstallEntry, u"DisplayVersion", u""), c.shown);
  }
}

TEST_F(ReinstallTest, ContextMenuProgramsByWindowsVersion) {
  const std::string win11 = std::string("DIderContextMenuApp.exe|/i|");
  const std::string ext = "regsvr32.exe|/s|" + base::WideToUtf8(GetContextMenuExtPath()) + "|";
  const std::string ai = "regsvr32.exe|/s|" + base::WideToUtf8(GetAiAssistantContextMenuPath()) + "|";
  const struct {
    const char* version;
    int win11_exit;
    bool ai_extension;
    bool result;
    std::vector<std::string> calls;
  } cases[] = {
      {"10.0.22631", 0, false, true, {win11, ext}},
      {"10.0.22000", 1, false, false, {win11, ext}},
      {"10.0.19045", 1, true, true, {ext, ai}},
      {"6.4.9841", 0, false, true, {ext}},
      {"6.1.7601", 0, true, true, {ai}},
      {"not a version", 0, false, true, {}},
  };
  InstallProgram(base::kRegistrationHelperPath, 0);
  for (const auto& c : cases) {
    root_.WriteMachineJson({{"elevated", true}, {"windows_version", c.version}});
    InstallProgram(GetWin11ContextMenuAppPath(), c.win11_exit);
    stdfs::remove(Host(GetAiAssistantContextMenuPath()));
    if (c.ai_extension) testing_support::WriteHostFile(Host(GetAiAssistantContextMenuPath()), "");
    stdfs::remove(Calls());
    EXPECT_EQ(RegisterContextMenus(), c.result) << c.version;
    EXPECT_EQ(CallLines(), c.calls) << c.version;
  }
}

// A program still running at the limit fails the registration, not the
// repair; the wait is shortened here.
TEST_F(ReinstallTest, AContextMenuProgramPastTheLimitFails) {
  root_.WriteMachineJson({{"elevated", true}, {"windows_version", "10.0.22631"}});
  InstallProgram(GetWin11ContextMenuAppPath(), 0, /*hang=*/true);
  InstallProgram(base::kRegistrationHelperPath, 0);
  EXPECT_FALSE(RegisterContextMenus(std::chrono::milliseconds(300)));
  // regsvr32 still ran after the program that hung.
  EXPECT_EQ(CallLines().size(), 2u);

  testing_support::WriteHostFile(Backup(), "library bytes");
  Reinstall job{std::weak_ptr<IInstallNotify>()};
  job.set_timings(FastTimings(std::chrono::milliseconds(300)));
  EXPECT_TRUE(job.Run(u"5.1.0.0", MakeRepairOptions(InstallConfig())));
  EXPECT_TRUE(Registered());
  std::ifstream pids(root_.path() / "hang.pid");
  for (std::string pid; std::getline(pids, pid);) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(ReinstallTest, ShowRequestFollowsThePullupType) {
  testing_support::WriteHostFile(Backup(), "library bytes");
  auto client = testing_support::StartFakeClient({"listen"});
  ASSERT_TRUE(client);
  const struct {
    int32_t pullup_type;
    json data;
  } cases[] = {
      {1, {{"show_main_window", true}, {"show_tray", true}}},
      {3, {{"show_main_window", false}, {"show_tray", false}}},
      {2, {{"show_main_window", false}, {"show_tray", true}}},
      {0, {{"show_main_window", false}, {"show_tray", true}}},
  };
  for (const auto& c : cases) {
    InstallConfig config;
    config.pullup_type = c.pullup_type;
    config.create_desktop_link = 0;
    Reinstall job{std::weak_ptr<IInstallNotify>()};
    job.set_timings(FastTimings());
    // No AI assistant runs: the query ends at once and the repair returns.
    ASSERT_TRUE(job.Run(u"5.1.0.0", MakeRepairOptions(config)));
    const auto line = client->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["data"], c.data) << c.pullup_type;
  }
  EXPECT_TRUE(
      platform::fs::ListDirectory(*platform::special_folders::FolderPath(platform::special_folders::kCsidlDesktop))
          .empty());
  EXPECT_EQ(json(ClientShowRequest{}).dump(), "{}");
}

TEST_F(ReinstallTest, AnAssistantThatDoesNotAnswerIsWaitedForUntilTheTimeout) {
  testing_support::WriteHostFile(Backup(), "library bytes");
  auto assistant = testing_support::StartFakeClient({"listen", "--type", "10015", "--hold", "70001"});
  ASSERT_TRUE(assistant);
  Reinstall job{std::weak_ptr<IInstallNotify>()};
  Reinstall::Timings timings = FastTimings();
  timings.assistant_wait = std::chrono::milliseconds(500);
  job.set_timings(timings);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(job.Run(u"5.1.0.0", MakeRepairOptions(InstallConfig())));
  // The query reached the assistant, which holds its answer for a minute,
  // and the repair returned only once the wait for it had run out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.assistant_wait);
  EXPECT_EQ(assistant->ReadLine(), R"({"data":null,"query":70001})");
}

}  // namespace
