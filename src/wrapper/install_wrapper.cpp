#include "src/wrapper/install_wrapper.h"

#include "common/env/mark_flag.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/process/process_stop.h"
#include "src/global_config.h"
#include "src/wrapper/install_complete.h"

namespace {

std::string_view JobName(const InstallImpl* job) { return job ? job->Name() : std::string_view("no job"); }

void ReportCommonAction(const char* state) {
  nuvarel_report::Params params{{"state", state}};
  nuvarel_report::FillCommonParams(params);
  nuvarel_report::Reporter::GetInstance()->Report("common_action", params);
}

}  // namespace

std::once_flag& InstallStopOnce() {
  static std::once_flag once;
  return once;
}

void RecordUnfinishedRun() { GlobalConfig::GetInstance().SetRunResult(kInstCancelled); }

InstallWrapper::InstallWrapper() = default;

InstallWrapper::~InstallWrapper() {
  bool started = false;
  {
    std::lock_guard lock(job_mutex_);
    started = install_task_.has_value();
  }
  // Not virtual here: the derived parts are gone. When the once flag was
  // spent already, the thread stays with shutdown's JoinAll.
  if (started) InstallWrapper::Exit();
}

void InstallWrapper::SetJob(std::shared_ptr<InstallImpl> job) {
  std::lock_guard lock(job_mutex_);
  job_ = std::move(job);
}

std::shared_ptr<InstallImpl> InstallWrapper::CurrentJob() const {
  std::lock_guard lock(job_mutex_);
  return job_;
}

bool InstallWrapper::StartInstallThread(std::function<void()> on_end) {
  std::lock_guard lock(job_mutex_);
  if (!job_ || install_task_) return false;
  // The thread's own reference keeps the job alive while Main runs.
  InstallImpl* job = job_.get();
  install_task_ = install_thread::Start(job_, [job, on_end = std::move(on_end)] {
    job->RunMain();
    if (on_end) on_end();
  });
  return install_task_.has_value();
}

void InstallWrapper::JoinInstallThread() {
  std::optional<install_thread::Id> task;
  {
    std::lock_guard lock(job_mutex_);
    task.swap(install_task_);
  }
  if (task) install_thread::Join(*task);
}

void InstallWrapper::Exit() {
  std::call_once(InstallStopOnce(), [this] { StopInstallTask(); });
}

void InstallWrapper::StopRun() {
  // First the process stop: a job held in a wait that only it ends (a
  // lookup, the probe) then returns within Exit's wait for it.
  platform::RequestProcessStop();
  Exit();
}

void InstallWrapper::StopInstallTask() {
  std::optional<install_thread::Id> task;
  std::shared_ptr<InstallImpl> job;
  {
    // Under the lock a thread is either started before (and seen here) or
    // not at all after the flag.
    std::lock_guard lock(job_mutex_);
    exiting_.exchange(true);
    task = install_task_;
    job = job_;
  }
  if (job) job->Stop();
  if (!task) return;
  if (install_thread::IsCurrent(*task)) {
    // Asked from inside the job (its notice released the last owner): Main
    // cannot return while we wait here; shutdown joins the thread.
  } else if (job && job->WaitUntilInstallEnded(kExitWait)) {
    // Finished, or returned without a finishing stage (a hand-over): no
    // need to wait out the deadline.
    LogCallSite("install_task exit, success")();
    install_thread::Join(*task);
  } else {
    LogCallSite("install_task exit stuck")();
    ErrorEvent event;
    event.error_code = 103;
    nuvarel_report::ReportError(event);
    RecordUnfinishedRun();
    // Never detached: shutdown joins it before the services stop.
  }
  std::lock_guard lock(job_mutex_);
  install_task_.reset();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const std::shared_ptr<InstallImpl> job = CurrentJob();
  if (!job) return;
  // Both sides as text, a missing app id as empty: an engine-only run has
  // none, and the SDK's message for it names none.
  if (ctrl.app_id.value_or(std::string()) != config.install_config.app_id.value_or(std::string())) return;
  if (ctrl.source.value_or(std::string()) != config.sdk_product) return;
  switch (ctrl.code) {
    case kInstallCtrlResume:
      job->Resume();
      LogCallSite("[user-ctrl] resume")();
      break;
    case kInstallCtrlPause:
      job->Pause();
      LogCallSite("[user-ctrl] pause")();
      break;
    case kInstallCtrlStop:
      StopRun();
      LogCallSite("[user-ctrl] stop")();
      break;
    default:
      break;
  }
}

// Silent front end.

InstallSilent::InstallSilent() { InitIpc(); }

void InstallSilent::Exec() {
  LogCallSite("{} runs {}")(Name(), JobName(job_.get()));
  ReportCommonAction("start");
  // Nothing to install: the engine is complete. (A silent run with a job
  // on an installed engine is a repair that start-up let go on without a
  // window when there was no display: it runs.)
  if (!job_ && GlobalConfig::IsEngineInstalled()) {
    PostInstallCtrl(InstallNotice(InstallStage::Complete));
    return;
  }
  // A job that returns from Main ends the run, whatever it sent before: one
  // that returns without an end notice must not leave the run waiting.
  const std::weak_ptr<InstallWrapper> weak = weak_from_this();
  const bool started = StartInstallThread([weak] {
    if (const std::shared_ptr<InstallWrapper> self = weak.lock()) static_cast<InstallSilent*>(self.get())->NotifyDone();
  });
  if (!started) {
    LogCallSite("the install job could not be started")();
  } else {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return exiting_.load(); });
  }
  Exit();
}

void InstallSilent::Exit() {
  InstallWrapper::Exit();
  // The stop sequence alone sets the flag without waking Exec, which would
  // then wait for a notice that a hanging job never sends.
  NotifyDone();
}

void InstallSilent::NotifyDone() {
  std::lock_guard lock(mutex_);
  exiting_.exchange(true);
  done_.notify_all();
}

void InstallSilent::OnInstallCtrl(const InstallNotice& notice) {
  LogCallSite("stage {} ({})")(static_cast<int32_t>(notice.stage), InstallStageName(notice.stage));
  switch (notice.stage) {
    case InstallStage::Complete: {
      const GlobalConfig& config = GlobalConfig::GetInstance();
      if (config.install_action != 1) CreateLinks();
      if (config.install_from_sdk == 1) MarkFlag(kSdkInstallMark).Set();
      ReportCommonAction("complete");
      if (config.install_config.pullup_type.value_or(1) != 0) LaunchProtocol();
      NotifyDone();
      break;
    }
    case InstallStage::InstallerAlreadyRunning:
    case InstallStage::HandedOverToUpdater:
    case InstallStage::Error:
    case InstallStage::Cancelled:
      NotifyDone();
      break;
    default:
      // No progress is shown, and the environment check is not waited for.
      break;
  }
}
