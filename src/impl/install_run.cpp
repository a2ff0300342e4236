// Install::Main: the whole run of an Install job, from the installing flag
// to the final notice, and the self-update hand-over.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

#include "common/base/encoding.h"
#include "common/base/named_mutex.h"
#include "common/base/process_security.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/process/process.h"
#include "platform/process/process_stop.h"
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

// How the wait for a newer installer just started ended.
enum class ChildWait {
  kAnnounced,  // its window announced itself to this run's
  kNotFailed,  // the wait's bound passed, the child running or ended well
  kFailed,     // it ended with a failure (its exit code)
  kStopped,    // this run's stop came first
};

// Waits for the child's announcement (`ready`, when valid), its end with a
// failure or the run's stop, up to `limit`. The child's descriptor and the
// stop's are watched together; the announcement and the job's own stop are
// looked at every 50 ms. A child that ended well leaves the wait to its
// bound: its announcement may still be on its way. An announcement counts
// over a stop that came with it: the window stops its run once its child
// has announced itself.
ChildWait WaitForChild(platform::process::Process& child, std::future<int32_t>& ready, std::chrono::milliseconds limit,
                       const std::function<bool()>& job_stopped, uint32_t* exit_code) {
  constexpr std::chrono::milliseconds kStep{50};
  const auto announced = [&ready] {
    return ready.valid() && ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    if (announced()) return ChildWait::kAnnounced;
    if (platform::ProcessStopRequested() || job_stopped()) {
      return announced() ? ChildWait::kAnnounced : ChildWait::kStopped;
    }
    if (!ended && child.Wait(std::chrono::milliseconds(0), exit_code) == platform::process::WaitResult::kExited) {
      if (*exit_code != 0) return ChildWait::kFailed;
      ended = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return ChildWait::kNotFailed;
    const int stop_fd = platform::ProcessStopFd();
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {ended ? -1 : child.fd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min(left, kStep).count()));
  }
}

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
  // A step that failed because the run was stopped (a store's wait for
  // another program's lock gives up on the stop) ends the run as stopped.
  if (r != kInstSuccess && (platform::ProcessStopRequested() || control_state() == ControlState::kStopped)) {
    r = kInstCancelled;
  }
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

  // A stop that came while the newer installer was fetched: nothing is
  // started, and this run keeps its lock to the end.
  if (platform::ProcessStopRequested() || control_state() == ControlState::kStopped) {
    LogCallSite("stopped before the newer installer was started")();
    config.SetRunResult(kInstCancelled);
    NotifyCancel();
    return kInstCancelled;
  }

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
    return ContinueAfterFailedHandOver();
  }
  if (notify) notify->ExpectChild(static_cast<int32_t>(child->pid()));
  nuvarel_report::ReportUpdateEnd(0);
  LogCallSite("child installer started, pid {}")(child->pid());

  // The run is handed over only once the child runs: a window waits for
  // its announcement, a silent run (whose child announces nothing) a
  // second; a child that ends with a failure before either gives the run
  // back, as a failed start does.
  const bool silent = config.IsSilentMode() && !GlobalConfig::IsPartiallyInstalled();
  std::future<int32_t> ready = silent ? std::future<int32_t>() : TakeChildReadyFuture();
  uint32_t exit_code = 0;
  switch (WaitForChild(
      *child, ready, silent ? silent_child_wait_ : child_ready_wait_,
      [this] { return control_state() == ControlState::kStopped; }, &exit_code)) {
    case ChildWait::kAnnounced:
      return kInstHandedOver;
    case ChildWait::kStopped:
      // The child is no part of this run and goes on; this run ends as
      // the stopped one it is.
      LogCallSite("the run was stopped while it waited for the newer installer {}, which goes on")(child->pid());
      config.SetRunResult(kInstCancelled);
      NotifyCancel();
      return kInstCancelled;
    case ChildWait::kFailed:
      LogCallSite("the newer installer ended with code {} before it took over; this run installs itself")(exit_code);
      return ContinueAfterFailedHandOver();
    case ChildWait::kNotFailed:
      break;
  }
  if (silent) {
    PostNotice(InstallNotice(InstallStage::HandedOverToUpdater));
    return kInstHandedOver;
  }
  LogCallSite("wait for 5s. but not get msg from child. try work")();
  nuvarel_report::ReportUpdateException(3);
  PostNotice(InstallNotice(InstallStage::HandedOverToUpdater));
  return kInstHandedOver;
}

std::optional<InstErrorCode> Install::ContinueAfterFailedHandOver(std::source_location where) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (!base::AcquireInstallerMutex(config.install_config.channel_id.value_or(0), config.install_action,
                                   base::IsElevated())) {
    LogCallSite("continue myself", where)();
    nuvarel_report::ReportUpdateException(1);
    return std::nullopt;
  }
  LogCallSite("too bad! get singleton mutex failed", where)();
  PostNotice(InstallNotice(InstallStage::InstallerAlreadyRunning));
  nuvarel_report::ReportUpdateException(2);
  return kInstLockLost;
}
