// Install::Main: the whole run of an Install job, from the installing flag
// to the final notice, and the self-update hand-over.
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "common/base/encoding.h"
#include "common/base/named_mutex.h"
#include "common/base/process_security.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/process/process.h"
#include "src/global_config.h"
#include "src/impl/download_stage.h"
#include "src/impl/install.h"
#include "src/impl/installer_update.h"
#include "src/impl/running_setup.h"
#include "src/impl/self_update.h"

namespace {

constexpr std::chrono::milliseconds kFlagPoll{250};

// Releases the installing flag when the run returns, on every path.
struct InstallingFlagGuard {
  std::string name;
  ~InstallingFlagGuard() { base::ReleaseNamedMutex(name, /*global=*/true); }
};

bool Started(const std::optional<platform::process::Process>& child) { return child && child->valid(); }

}  // namespace

InstErrorCode Install::Main() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const std::string flag = GetInstallingFlagName();
  // Two installs at once would delete each other's staging folders: a run
  // that finds the flag held waits a bounded time for it, then gives up.
  const auto deadline = std::chrono::steady_clock::now() + installing_flag_wait_;
  bool logged_wait = false;
  for (;;) {
    int error = 0;
    const base::NamedMutexResult taken = base::TryAcquireNamedMutex(flag, /*global=*/true, &error);
    if (taken == base::NamedMutexResult::kAcquired) break;
    if (taken == base::NamedMutexResult::kFailed) {
      // The flag cannot be made at all (no shared namespace): nothing to
      // wait for, the run goes on as before.
      LogCallSite("installing flag {} not taken (errno {}); going on")(flag, error);
      break;
    }
    if (!logged_wait) {
      LogCallSite("installing flag {} held by another install; waiting up to {} ms")(flag,
                                                                                     installing_flag_wait_.count());
      logged_wait = true;
      // A download-only installer of an SDK holds the flag while it
      // downloads; a full install for the SDK asks it to stop (as its
      // download stage would) instead of waiting for it to finish.
      if (config.install_action == 0 && !config.sdk_product.empty()) {
        LogCallSite("asking a download-only installer to stop")();
        SendStopDownloadQuery(config.install_config.channel_id);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      LogCallSite("another install is running (installing flag {} held); this run ends")(flag);
      return EndAsAnotherInstallRuns(1, "installing flag held");
    }
    if (WaitForStop(kFlagPoll)) {
      config.SetRunResult(kInstCancelled);
      NotifyCancel();
      return kInstCancelled;
    }
  }
  InstallingFlagGuard guard{flag};

  // The installing flag goes with the run that held it, but a setup
  // program of that run may still be installing.
  if (const std::optional<InstErrorCode> waited = WaitForEarlierSetup()) return *waited;

  if (const std::optional<InstErrorCode> handed = HandleSelfUpdate()) {
    config.SetRunResult(*handed);
    return *handed;
  }

  NotifyStart();
  if (config.install_action == 0 || config.install_action == 1) {
    const InstErrorCode r = DownloadStage();
    if (r != kInstSuccess) return r;
    if (config.install_action == 1) {
      config.SetRunResult(kInstSuccess);
      NotifyComplete();
      return kInstSuccess;
    }
  }
  if (control_state() == ControlState::kStopped) {
    config.SetRunResult(kInstCancelled);
    NotifyCancel();
    return kInstCancelled;
  }
  if (config.install_action != 0 && config.install_action != 2) {
    config.SetRunResult(kInstSuccess);
    NotifyComplete();
    return kInstSuccess;
  }
  NotifyInstallStart();
  InstErrorCode r = InstallStageImpl();
  const char* failed_step = "Install::InstallStage";
  // The engine is in place; the install is finished once its row says so.
  if (r == kInstSuccess) {
    r = NotifyInstallEnd();
    failed_step = "Install::NotifyInstallEnd";
  }
  config.SetRunResult(r);
  nuvarel_report::ReportInstallComplete(
      r, static_cast<uint64_t>((SteadyNowNs() - install_start_time_ns_.load()) / 1'000'000));
  if (r == kInstCancelled) {
    NotifyCancel();
    return r;
  }
  if (r != kInstSuccess) {
    NotifyError(r, failed_step);
    return r;
  }
  NotifyComplete();
  return kInstSuccess;
}

InstErrorCode Install::EndAsAnotherInstallRuns(int detail, const char* message) {
  ErrorEvent event;
  event.error_code = kInstLockLost;
  event.detail_code_0 = detail;
  event.error_message = message;
  nuvarel_report::ReportError(event);
  GlobalConfig::GetInstance().SetRunResult(kInstLockLost);
  PostNotice(InstallNotice(InstallStage::InstallerAlreadyRunning));
  NotifyError(kInstLockLost, "Install::Main");
  return kInstLockLost;
}

std::optional<InstErrorCode> Install::WaitForEarlierSetup() {
  const std::optional<running_setup::Identity> recorded = running_setup::Recorded();
  if (!recorded) return std::nullopt;
  if (const std::optional<platform::process::Process> program = running_setup::OpenIfRunning(*recorded)) {
    LogCallSite("setup program {} of an earlier run still runs; waiting up to {} ms for it")(
        recorded->pid, earlier_setup_wait_.count());
    GlobalConfig& config = GlobalConfig::GetInstance();
    switch (running_setup::WaitForEnd(*program, earlier_setup_wait_,
                                      [this] { return control_state() == ControlState::kStopped; })) {
      case running_setup::WaitEnd::kEnded:
        LogCallSite("setup program {} of an earlier run has ended")(recorded->pid);
        break;
      case running_setup::WaitEnd::kStopped:
        config.SetRunResult(kInstCancelled);
        NotifyCancel();
        return kInstCancelled;
      case running_setup::WaitEnd::kTimedOut: {
        // As another install that keeps the installing flag: this run ends,
        // and the record stays for the next one.
        LogCallSite("setup program {} of an earlier run is still running; this run ends")(recorded->pid);
        return EndAsAnotherInstallRuns(2, "setup program of an earlier run running");
      }
    }
  }
  running_setup::Forget(*recorded);
  return std::nullopt;
}

std::optional<InstErrorCode> Install::HandleSelfUpdate() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.disable_self_update) {
    LogCallSite("disable self update.")();
    return std::nullopt;
  }
  const std::optional<InstallerUpdateInfo> info = GetInstallerUpdateInfo(MakeRequestControl());
  if (!info || info->need_update == 0) {
    LogCallSite("not need self update")();
    return std::nullopt;
  }
  LogCallSite("need self update")();
  nuvarel_report::Params params;
  nuvarel_report::FillCommonParams(params);
  nuvarel_report::Reporter::GetInstance()->Report("installer_update_begin", params);

  const std::optional<std::u16string> path = GetLatestInstaller(info->download_url, info->md5, MakeRequestControl());
  if (!path) {
    LogCallSite("need self update but download installer failed. continue myself")();
    nuvarel_report::ReportUpdateEnd(1);
    return std::nullopt;
  }
  ReleaseResourceForSelfUpdate();

  const uint64_t channel_id = config.install_config.channel_id.value_or(0);
  base::ReleaseInstallerMutex(channel_id, config.install_action, base::IsElevated());

  // A window front end listens for the child's signal before the child
  // exists; the silent run waits for none.
  const std::shared_ptr<IInstallNotify> notify = LockNotify();
  const std::optional<ChildHandOver> handover = notify ? notify->StartChildHandOver() : std::nullopt;
  const auto options = BuildChildOptions(config, BuildChildInstallSource(config), handover);

  std::optional<platform::process::Process> child;
  if (const auto host = platform::fs::ToHostPath(*path)) {
    // The file passed its MD5 check: it is the installer the server named,
    // and it must be executable to be started.
    std::error_code ec;
    std::filesystem::permissions(*host, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add, ec);
    // The options go as an argument vector: the install source stays one
    // argument whatever it holds. The child is no part of this run: in a
    // session of its own, what stops this run (Ctrl-C on its terminal, a
    // signal to its group) does not end the installer it handed over to.
    platform::process::SpawnOptions spawn;
    spawn.new_session = true;
    child = platform::process::Spawn(*host, BuildChildArgv(base::WideToUtf8(*path), options), spawn);
  }
  if (!Started(child)) {
    LogCallSite("sub process create failed")();
    nuvarel_report::ReportUpdateEnd(2);
    if (!base::AcquireInstallerMutex(channel_id, config.install_action, base::IsElevated())) {
      LogCallSite("continue myself")();
      nuvarel_report::ReportUpdateException(1);
      return std::nullopt;
    }
    LogCallSite("too bad! get singleton mutex failed")();
    PostNotice(InstallNotice(InstallStage::InstallerAlreadyRunning));
    nuvarel_report::ReportUpdateException(2);
    return kInstLockLost;
  }
  if (notify) notify->ExpectChild(static_cast<int32_t>(child->pid()));
  nuvarel_report::ReportUpdateEnd(0);
  LogCallSite("child installer started, pid {}")(child->pid());

  if (config.IsSilentMode() && !GlobalConfig::IsPartiallyInstalled()) {
    PostNotice(InstallNotice(InstallStage::HandedOverToUpdater));
    return kInstHandedOver;
  }
  std::future<int32_t> ready = TakeChildReadyFuture();
  if (ready.valid() && ready.wait_for(child_ready_wait_) == std::future_status::ready) return kInstHandedOver;
  LogCallSite("wait for 5s. but not get msg from child. try work")();
  nuvarel_report::ReportUpdateException(3);
  PostNotice(InstallNotice(InstallStage::HandedOverToUpdater));
  return kInstHandedOver;
}
