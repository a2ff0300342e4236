#include "src/boot/initialize.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ios>
#include <map>
#include <mutex>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/encoding.h"
#include "common/base/firewall.h"
#include "common/base/named_mutex.h"
#include "common/base/process_security.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/deployment/deployment_settings.h"
#include "common/env/image_disc.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/env_info/env_info.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "common/probes/env_probe.h"
#include "common/probes/opengl_demo.h"
#include "common/report/reporter.h"
#include "common/tavox_drun/tavox_drun.h"
#include "common/web_client/curl.h"
#include "platform/desktop/window.h"
#include "platform/elevated/become_roots_user.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/machine/root_dir.h"
#include "platform/process/cmdline.h"
#include "platform/process/com.h"
#include "platform/store/registry.h"
#include "platform/store/sqlite_busy.h"
#include "platform/store/sqlite_files.h"
#include "platform/system/processor_feature.h"
#include "platform/ui/paint_manager.h"
#include "src/boot/stop_signals.h"
#include "src/boot/store_check.h"
#include "src/global_config.h"
#include "src/impl/inst_error_code.h"
#include "src/impl/install_thread.h"
#include "src/impl/running_setup.h"
#include "src/install_directory.h"
#include "src/report/installer_events.h"
#include "src/report/report_bootstrap.h"
#include "src/report/volatile_params.h"
#include "src/tool/crash_filter.h"
#include "src/tool/crash_record.h"
#include "src/tool/diagnosis_upload.h"
#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/tiny_message_box.h"

namespace boot {
namespace {

// The room a database or hive of the root takes to be opened and written:
// the index of its write-ahead log (32 KiB) and the log's first frames.
constexpr uint64_t kStoreRoomBytes = 64 * 1024;

// Steady-clock nanoseconds at start-up; the run's duration is measured from it.
std::atomic<int64_t> g_start_time_ns{0};
// Whether start-up initialised COM on the main thread, so that shutdown
// undoes exactly that.
bool g_com_initialized = false;

std::mutex g_env_status_mutex;
std::condition_variable g_env_status_ended_cv;
std::thread g_env_status_thread;
bool g_env_status_ended = false;  // under g_env_status_mutex

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits at most `limit` for the env-status thread (its report may wait for
// files another run holds); false when it still runs then.
bool JoinEnvStatusThread(std::chrono::milliseconds limit) {
  std::thread thread;
  {
    std::unique_lock lock(g_env_status_mutex);
    if (!g_env_status_thread.joinable()) return true;
    if (!g_env_status_ended_cv.wait_for(lock, limit, [] { return g_env_status_ended; })) {
      LogCallSite("env_status thread still running after {} ms; not waited for")(limit.count());
      return false;
    }
    thread.swap(g_env_status_thread);
  }
  thread.join();
  return true;
}

void SetUpSkin(platform::resources::ModuleHandle instance) {
  using platform::ui::PaintManager;
  PaintManager::SetInstance(instance);
  PaintManager::SetResourcePath(
      platform::winpath::WithTrailingSeparator(platform::winpath::Parent(base::GetExePath())));
  PaintManager::SetResourceType(platform::ui::ResourceType::kZipResource);
  const auto skin = platform::resources::Find(PaintManager::GetResourceDll(), 102, u"ZIPRES");
  if (skin && !skin->empty()) PaintManager::SetResourceZip(*skin);
}

// Another installer of the same kind holds the installer mutex `lock`: said
// in one line, in the log and, for a silent run, which shows no box, on
// standard error.
void RefuseSecondInstaller(const GlobalConfig& config, const std::string& lock) {
  const std::string line = fmt::format("another installer holds the installer lock {}; this run ends", lock);
  if (config.IsSilentMode()) std::fprintf(stderr, "NuvarelInstaller: %s\n", line.c_str());
  LogCallSite("{}")(line);
  if (!config.IsSilentMode()) {
    const bool dune = config.sdk_product == "DuneMgr";
    const std::u16string title = dune ? u"提示" : u"下载提示";
    const std::u16string content = dune ? u"检测到拾贝匣引擎已在运行中，请稍候" : u"检测到有另一安装进程运行中。";
    ShowTinyMessageBox(nullptr, "existing_install_card", "none_card", title, content, KovoGroupCfg(), u"确认", u"");
    if (auto other = platform::window::FindWindow(kInstallWindowClass)) {
      platform::window::ShowWindow(*other, platform::window::kSwShowNormal);
      platform::window::SetForegroundWindow(*other);
      LogCallSite("raised the window of installer {}")(other->pid);
    }
  }
  // A stop signal (a logout) closes the box or keeps it from opening: this
  // run ends stopped, not as one the user let go. The code follows the
  // signal, not the process stop it requested.
  if (StopRequested()) GlobalConfig::GetInstance().SetRunResult(kInstCancelled);
  ErrorEvent event;
  event.error_code = 101;
  nuvarel_report::ReportError(event);
}

// The run cannot start at all: said on standard error (the log may be
// unwritable for the same reason) and in the log, with the run's own exit code.
bool RefuseStart(InstErrorCode code, const std::string& message,
                 std::source_location caller = std::source_location::current()) {
  std::fprintf(stderr, "NuvarelInstaller: %s\n", message.c_str());
  LogCallSite("cannot start: {}", caller)(message);
  GlobalConfig::GetInstance().SetRunResult(code);
  return false;
}

// A hive or database another program holds past a moment: said once for
// the file while the run waits for it, on standard error and in the log.
void SayStoreHeld(const std::string& path, std::chrono::milliseconds limit) {
  const std::string line = fmt::format("{} is held by another program; waiting up to {} s", path,
                                       std::chrono::ceil<std::chrono::seconds>(limit).count());
  std::fprintf(stderr, "NuvarelInstaller: %s\n", line.c_str());
  LogCallSite("{}")(line);
}

void DeleteFirewallRules() {
  for (const auto& [name, program] : base::InstallerFirewallRules()) base::DeleteFirewallRule(name);
}

// An install thread still runs after shutdown's wait: its work may go on
// using the services that the rest of shutdown stops and the objects that
// the program's exit destroys, so the process ends here, without its exit
// handlers. The run did not finish; what does not wait for that thread is
// closed first.
[[noreturn]] void EndUnfinishedRun() {
  RecordUnfinishedRun();
  const int32_t exit_code = GlobalConfig::GetInstance().exit_code();
  LogCallSite("the run ends unfinished, exit code {}")(exit_code);
  // A stop does not interrupt a setup program: the thread still waits for
  // it, and the next run waits for it in turn.
  if (const std::optional<uint32_t> setup = running_setup::Unfinished()) {
    LogCallSite("setup program {} goes on after this run")(*setup);
  }
  ErrorEvent event;
  event.error_code = exit_code;
  event.error_message = "install thread still running at shutdown";
  nuvarel_report::ReportError(event);
  ipc::IpcContext::Instance().Uninit();
  DeleteFirewallRules();
  nuvarel_report::StopReportProbe();
  nuvarel_report::Reporter::GetInstance()->Stop();
  Logger::GetInstance()->Stop();
  std::_Exit(exit_code);
}

}  // namespace

bool RefuseStore(const std::string& what, const std::filesystem::path& path, const std::string& why, int system_error) {
  if (system_error == EBUSY) {
    // Not unusable: another program kept it past the whole wait.
    return RefuseStart(kInstRootUnusable,
                       "the " + what + " " + path.string() + " is held by another program (" + why + ")");
  }
  if (system_error != ENOSPC) {
    return RefuseStart(kInstRootUnusable, "the " + what + " " + path.string() + " cannot be used (" + why + ")");
  }
  const std::filesystem::path folder = path.parent_path();
  struct statvfs disk {};
  const uint64_t free_bytes =
      ::statvfs(folder.c_str(), &disk) == 0 ? static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize : 0;
  return RefuseStart(kInstDiskSpace, fmt::format("not enough disk space at {}: {} bytes free, {} bytes needed",
                                                 folder.string(), free_bytes, kStoreRoomBytes));
}

bool TakeRootOwnersIdentity() {
  // Nothing the run or a program it starts makes (a setup program's folders,
  // SQLite's files, what libarchive unpacks) is its group's or everyone's to
  // change, whatever umask the run was started with (`su -c` and a root
  // shell may leave 000, and the next elevated run would refuse the root).
  // A stricter umask stays as it is.
  ::umask(::umask(0) | 022);
  if (const std::string why = platform::become_roots_user::BecomeRootsUser(); !why.empty()) {
    // Nothing runs yet that a clean exit would have to stop.
    std::fprintf(stderr, "NuvarelInstaller: %s\n", why.c_str());
    std::_Exit(kInstRootUnusable);
  }
  return true;
}

namespace {

// The registry of a root that is a folder: its folder usable, an empty hive
// told, the hives opened. False, the start refused (said as from
// `caller`), when the run cannot use it.
bool OpenRegistry(std::source_location caller = std::source_location::current()) {
  if (std::string why = platform::registry::StoreProblem(); !why.empty()) {
    return RefuseStart(kInstRootUnusable, why, caller);
  }
  // An empty hive is a valid one without keys: the engine reads as not
  // installed, and the run installs it again. Looked at before the hives
  // are opened, which gives it its tables.
  std::error_code ec;
  const std::filesystem::path machine = platform::registry::HiveFile(platform::registry::Root::kLocalMachine);
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(machine, ec)) &&
      std::filesystem::file_size(machine, ec) == 0) {
    LogCallSite("the registry hive {} is empty: nothing reads as installed", caller)(machine.string());
  }
  // What the checks above cannot see (no room for a hive's journals, a
  // journal the run may not write) shows when the hives are opened.
  if (const auto problem = platform::registry::OpenHives()) {
    const bool hive = problem->hive.extension() == ".db";
    return RefuseStore(hive ? "registry hive" : "registry hive journal", problem->hive, problem->why,
                       problem->system_error);
  }
  return true;
}

// The installer mutex of the run's channel and action, for a run that
// installs the engine. False, the start refused (said as from `caller`),
// when another installer holds it or it cannot be taken.
bool TakeInstallerMutex(const GlobalConfig& config, std::source_location caller = std::source_location::current()) {
  const bool elevated = base::IsElevated();
  const uint64_t channel_id = config.install_config.channel_id.value_or(0);
  int error = 0;
  switch (base::TryAcquireInstallerMutex(channel_id, config.install_action, elevated, &error)) {
    case base::NamedMutexResult::kAcquired:
      return true;
    case base::NamedMutexResult::kAlreadyExists:
      RefuseSecondInstaller(config, base::InstallerMutexFullName(channel_id, config.install_action, elevated));
      return false;
    case base::NamedMutexResult::kFailed:
      // Not another installer: the root's lock folder cannot be used.
      return RefuseStart(kInstRootUnusable,
                         fmt::format("the installer lock {} cannot be taken ({}): the folder {} cannot be used",
                                     base::InstallerMutexFullName(channel_id, config.install_action, elevated),
                                     std::strerror(error), platform::root::RootDir().string()),
                         caller);
  }
  return true;
}

}  // namespace

bool Initialize(platform::resources::ModuleHandle instance) {
  // Before anything starts: the log, and the shutdown sequence's reports and
  // firewall clean-up, would lay the root out below the working folder. With
  // nothing to stop, the run ends here, without the exit handlers: the
  // signal watcher still runs and may log while they would destroy the log.
  if (std::string why = platform::root::RootNameProblem(); !why.empty()) {
    RefuseStart(kInstRootUnusable, why);
    std::_Exit(kInstRootUnusable);
  }
  // Every file SQLite opens in this process is a regular file, never waited
  // on: the reporting SDK's store too, whose library cannot ask for it.
  // Before any thread opens a database.
  platform::sqlite_files::Guard();
  Logger::GetInstance()->Start("nuvarel_install", std::ios_base::app);
  // Before the hives are opened: the first wait for one may come there.
  platform::SetLockWaitHandler(&SayStoreHeld);
  LogCallSite("[cmd]: {}")(base::WideToAnsi(platform::cmdline::CurrentCommandLine()));
  LogCallSite("[Architecture]: {}")(base::GetArchitectureName(false));
  // The caller pointed the run at other servers through a settings file that
  // cannot be used: going on would reach the built-in hosts instead.
  if (const std::string& error = deployment::LoadError(); !error.empty()) {
    return RefuseStart(kInstSettingsFile, error);
  }
  // Certificates of the CA bundle that TLS will not use for a server: a
  // bundle of the caller's may trust less than the caller thinks.
  if (const auto bundle = deployment::ExtraAuthorities()) {
    for (const std::string& unused : bundle->unused()) {
      LogCallSite("[CA bundle] {}: not used to verify servers: {}")(deployment::Get().extra_ca_bundle, unused);
    }
  }
  // Without its registry the run would go on to fail late and say nothing
  // of why, or take a hive it cannot read for one without an engine. A
  // root that is no folder at all is refused below, by the installer lock
  // it cannot hold; one that cannot be reached, here.
  if (std::string why = RootProblem(); !why.empty()) return RefuseStart(kInstRootUnusable, why);
  std::error_code ec;
  const bool root_is_folder = std::filesystem::is_directory(platform::root::RootDir(), ec);
  if (root_is_folder && !OpenRegistry()) return false;
  // The first web-API request needs the verification store, whose system
  // authorities take tens of milliseconds to load: built meanwhile.
  web_client::curl::PrepareVerification();

  MultiInst::GetInstance().Init(u"Nuvarel");
  // The databases and the folders the run writes: one that cannot be used
  // would read as empty, or fail after the download.
  if (root_is_folder) {
    if (std::string why = StoreProblem(); !why.empty()) return RefuseStart(kInstRootUnusable, why);
  }
  // The environment record reads the graphics facts and the virtualization
  // state through the probes and "tavox" through the identity channel; set
  // before any web-API request builds one.
  base::EnvInfoSources env_sources = EnvInfoProbeSources();
  env_sources.tavox_id = &tavox_drun::TavoxDrun::GetTvx36;
  base::SetEnvInfoSources(std::move(env_sources));

  for (const auto& [name, program] : base::InstallerFirewallRules()) base::EnsureFirewallRule(name, program);

  // Every event of the installer carries the run's common keys, also those
  // that the configuration raises while it starts ("installer_disk_confirm").
  nuvarel_report::RegisterInstallerCommonParams();
  auto& config = GlobalConfig::GetInstance();
  config.Init();
  // A link in the way of the install's folders failed the download or the
  // unpacking later, saying only that it failed.
  if (root_is_folder) {
    if (std::string why =
            InstallFolderProblem({config.install_directory, config.data_directory, config.component_directory});
        !why.empty()) {
      return RefuseStart(kInstRootUnusable, why);
    }
  }
  // A folder of another user's given on the command line gave way to the
  // default one; one that is the default has nothing to give way to.
  if (std::string why =
          WhyRootMayNotUseFolders({config.install_directory, config.data_directory, config.component_directory});
      !why.empty()) {
    return RefuseStart(kInstSettingsFile, why);
  }

  // "tvx36" asks the device-identity library (from its trusted folder only).
  param::SetTvx36Source(&tavox_drun::TavoxDrun::GetTvx36Cached);
  nuvarel_report::InitReport();
  g_start_time_ns.store(SteadyNowNs());
  nuvarel_report::ReportInstallerStage(0, true, 0, 0, 0);

  // A crash of an earlier run is reported now: its handler only wrote the
  // record (reporting there could block on a lock the crashed thread held).
  ReportPendingCrashes(CrashRecordFolder());
  InstallCrashFilter();
  SetUpSkin(instance);

  const auto hr = platform::com::Initialize(platform::com::Apartment::kSingleThreaded);
  g_com_initialized = platform::com::Succeeded(hr);
  if (!g_com_initialized) LogCallSite("fatal: CoInitializeEx fail")();

  ipc::IpcContext::Instance().Init(config.install_action == base::kInstallActionDownloadOnly ? ipc::InstallerDownloader
                                                                                             : ipc::Installer);

  if (!config.IsEngineInstalled() && !TakeInstallerMutex(config)) return false;
  CleanInstallResources();
  return true;
}

void Uninitialize(std::chrono::milliseconds install_thread_wait) {
  // A run refused before the start time was taken lasted no time.
  const int64_t start_ns = g_start_time_ns.load();
  const int64_t elapsed_ns = start_ns == 0 ? 0 : SteadyNowNs() - start_ns;
  const auto duration = static_cast<int32_t>(elapsed_ns / 1000000);
  nuvarel_report::ReportInstallerStage(0, false, 0, duration, 0);

  // The env_status report uses the report front end, the registry and the
  // log: it ends before any of them stops.
  // Within the stop's bound: one still running then would use them while
  // they stop, so the run ends unfinished, as for an install thread.
  if (!JoinEnvStatusThread(install_thread_wait)) EndUnfinishedRun();
  // So does every install thread, also one a front end stopped waiting for
  // (the front end has stopped its job). One that still has not ended after
  // the limit would use the services below while they stop: the run ends
  // unfinished instead.
  if (!install_thread::JoinAll(install_thread_wait)) EndUnfinishedRun();
  // And the diagnosis uploads: given a while to finish, then stopped.
  StopDiagnosisUploads();
  // The image disk's kind is written to the registry by a thread of its own.
  JoinImageDiscUpdate();
  // So is the OpenGL demo check's result: a checker still running is ended.
  StopOpenglDemo();

  ipc::IpcContext::Instance().Uninit();
  if (g_com_initialized) {
    platform::com::Uninitialize();
    g_com_initialized = false;
  }
  DeleteFirewallRules();
  // The start-up probe writes the registry and wakes the graphics waiters:
  // it ends before reporting does.
  nuvarel_report::StopReportProbe();
  // Stops the SDK's transport (waiting at most its stop wait), then its log.
  nuvarel_report::Reporter::GetInstance()->Stop();
  Logger::GetInstance()->Stop();
}

void ReportEnvStatus(const std::string& source) {
  using platform::processor::IsProcessorFeaturePresent;
  const nuvarel_report::Params params = {
      {"source", source},
      {"hyperv_state", std::to_string(base::IsHyperVActive())},
      {"vt_state", IsProcessorFeaturePresent(platform::processor::kPfVirtFirmwareEnabled) ? "1" : "0"},
      {"vt_support", std::to_string(base::IsCpuVirtualizationSupported())},
      {"ept_state", IsProcessorFeaturePresent(platform::processor::kPfSecondLevelAddressTranslation) ? "1" : "0"},
      {"base_board_vendor", base::GetBaseBoardMaker()},
      {"exit_code", GetMsSdkDownRet()},
  };
  nuvarel_report::Reporter::GetInstance()->Report("env_status", params);
}

void StartEnvStatusReport(std::string source) {
  std::lock_guard lock(g_env_status_mutex);
  if (g_env_status_thread.joinable()) return;  // once per run
  try {
    g_env_status_thread = std::thread([source = std::move(source)] {
      ReportEnvStatus(source);
      std::lock_guard ended(g_env_status_mutex);
      g_env_status_ended = true;
      g_env_status_ended_cv.notify_all();
    });
  } catch (const std::system_error&) {
    LogCallSite("env_status thread could not be started")();
  }
}

void CleanInstallResources() {
  const std::u16string folder = GetProductTempPath(kTempInstallResources);
  if (!folder.empty()) platform::fs::RemoveAll(folder);
}

}  // namespace boot

void SaveSvid(const std::string& device_id) {
  const std::u16string id = base::Utf8ToWide(device_id);
  const std::u16string key = MultiInst::GetInstance().GetEnvKey();
  for (const auto root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    platform::registry::Status status = 0;
    if (!base::RegWriteString(root, key, u"svid", id, &status)) {
      LogCallSite("write svid under {} failed, status {}")(base::WideToUtf8(platform::registry::RootName(root)),
                                                           status);
    }
  }
}
