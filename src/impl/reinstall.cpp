/*
 * Repairs an installed client, and installs it again when the repair cannot restore its library.
 * Main sends the start notices, then Run restores the library, links and registrations and asks
 * the client to show itself. If Run fails and a job factory is set, RunInstallJob creates an
 * install job and takes over its result and stage. Stop, Pause and Resume may arrive meanwhile and
 * are passed to that job, which is shared under install_job_mutex_.
 */
#include "src/impl/reinstall.h"

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_query.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/process/com.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/registration.h"
#include "src/impl/shortcut.h"
#include "src/impl/store_ui_support.h"

using nlohmann::json;

// An unset member is left out instead of being sent as false, so the receiver can tell the two
// apart.
void to_json(json& j, const ClientShowRequest& request) {
  j = json::object();
  if (request.show_tray) j["show_tray"] = *request.show_tray;
  if (request.show_main_window) j["show_main_window"] = *request.show_main_window;
}

RepairOptions MakeRepairOptions(const InstallConfig& config) {
  // A missing type counts as 1: window and tray. With 3 neither is shown; any other value, such as
  // 2, shows the tray alone.
  const int32_t pullup_type = config.pullup_type.value_or(1);
  RepairOptions options;
  options.create_desktop_link = config.create_desktop_link.value_or(1) == 1;
  options.create_start_menu_link = config.create_start_menu_link.value_or(1) == 1;
  options.show_main_window = pullup_type == 1;
  options.show_tray = pullup_type != 3;
  return options;
}

// The default factory makes a full Install job. With an empty factory Main reports
// kInstRepairFailed instead of falling back.
Reinstall::Reinstall(std::weak_ptr<IInstallNotify> notify)
    : InstallImpl(std::move(notify)), install_job_factory_([](std::weak_ptr<IInstallNotify> front_end) {
        return std::make_shared<Install>(std::move(front_end));
      }) {}

// Returns a copy of the pointer, which keeps the job alive while the caller uses it without the
// lock. Null until RunInstallJob has stored a job.
std::shared_ptr<InstallImpl> Reinstall::InstallJob() {
  std::lock_guard lock(install_job_mutex_);
  return install_job_;
}

void Reinstall::Stop() {
  std::shared_ptr<InstallImpl> job;
  {
    std::lock_guard lock(install_job_mutex_);
    // Remembered for a stop that comes before the install job exists; RunInstallJob reads it when
    // it stores the job.
    stopped_ = true;
    job = install_job_;
  }
  if (job) job->Stop();
}

void Reinstall::Pause() {
  if (const auto job = InstallJob()) job->Pause();
}

void Reinstall::Resume() {
  if (const auto job = InstallJob()) job->Resume();
}

InstErrorCode Reinstall::RunInstallJob() {
  std::shared_ptr<InstallImpl> job = install_job_factory_(std::weak_ptr<IInstallNotify>(LockNotify()));
  // This run has sent its start notice.
  job->ContinueStartedRun();
  bool stopped = false;
  {
    // Storing the job and reading stopped_ under one lock leaves no gap: either Stop finds the
    // job, or this run sees the flag and stops the job itself.
    std::lock_guard lock(install_job_mutex_);
    install_job_ = job;
    stopped = stopped_;
  }
  if (stopped) job->Stop();
  // Called on a stopped job too, so that result and stage come from the job in every case.
  const InstErrorCode result = job->Main();
  // The front end reads the run's stage from this job.
  SetStage(job->stage());
  return result;
}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  // The links and registrations expect a single-threaded apartment. It is
  // left initialised: the thread ends with the job.
  const platform::com::HResult hr = platform::com::Initialize(platform::com::Apartment::kSingleThreaded);
  // A failure is only logged and the repair goes on.
  if (!platform::com::Succeeded(hr)) LogCallSite("CoInitialize failed {}")(hr);

  GlobalConfig& config = GlobalConfig::GetInstance();
  const RepairOptions options = MakeRepairOptions(config.install_config);
  // A source without a main version (the built-in one has it empty) keeps
  // the installed one in the uninstall entry.
  std::u16string version = base::Utf8ToWide(config.install_config.nuvarel_main_version.value_or("1.0.0.0"));
  if (version.empty()) {
    const std::u16string installed = MultiInst::GetInstance().GetMainVersion();
    if (installed != kDefaultRegistryVersion) version = installed;
  }
  if (Run(version, options)) {
    // The repair is finished once the row says the engine is installed.
    const InstErrorCode stored = NotifyInstallEnd();
    config.SetRunResult(stored);
    nuvarel_report::ReportInstallComplete(stored, 0);
    // The files are repaired, but a failed store still ends the run with an error in place of the
    // complete notice.
    if (stored != kInstSuccess) {
      NotifyError(stored, "Reinstall::NotifyInstallEnd");
      return stored;
    }
    NotifyComplete();
    return kInstSuccess;
  }
  // No error is reported on this path, since the install job can still succeed.
  if (install_job_factory_) {
    LogCallSite("client library cannot be restored; installing the client again")();
    return RunInstallJob();
  }
  LogCallSite("switch to normal mode fail")();
  config.SetRunResult(kInstRepairFailed);
  ErrorEvent error;
  error.error_code = kInstRepairFailed;
  nuvarel_report::ReportError(error);
  nuvarel_report::ReportInstallComplete(kInstRepairFailed, 0);
  NotifyError(config.exit_code(), "Reinstall::Main");
  return kInstRepairFailed;
}

// Returns false only when the library cannot be restored, and then before any link or registry
// value is written.
bool Reinstall::Run(const std::u16string& version, const RepairOptions& options) {
  if (!store_ui::support::RestoreStoreUiDll(timings_.retry_sleeper)) return false;
  // Only the library decides the outcome; the rest is best effort.
  if (options.create_desktop_link) CreateDesktopLink();
  if (options.create_start_menu_link) CreateStartMenuLink();
  if (!RegisterApkAssociation()) LogCallSite("[ERROR] the .apk association could not be written in full")();
  RegisterContextMenus(timings_.program_wait);
  // With false the entry is Nuvarel, and its uninstall command carries --uninstall-entry=2.
  if (!RegisterUninstallInfo(version, /*engine_target=*/false)) {
    LogCallSite("[ERROR] the uninstall entry or the URL protocol could not be written in full")();
  }

  const ClientShowRequest show{options.show_tray, options.show_main_window};
  ipc::SendPacket(ipc::MakeIpcPacket(ipc::AppStore, kClientShowMsgId, json(show), true), true);

  auto answer = ipc::IpcQuerier::Query(ipc::kAiAssistant, kAiAssistantQueryId, json(nullptr),
                                       static_cast<uint64_t>(timings_.assistant_wait.count()), std::nullopt, false);
  // Waits for the query to end but does not look at the answer, so the outcome of the repair does
  // not depend on it.
  answer.wait();
  return true;
}
