#include "src/wrapper/install_wrapper.h"

#include <unistd.h>

#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "src/global_config.h"

namespace {

std::string_view JobName(const InstallImpl* job) { return job ? job->Name() : std::string_view("no job"); }

}  // namespace

InstallWrapper::InstallWrapper() = default;

// A thread still running keeps its job; shutdown joins it.
InstallWrapper::~InstallWrapper() = default;

void InstallWrapper::SetJob(std::shared_ptr<InstallImpl> job) {
  std::lock_guard lock(job_mutex_);
  job_ = std::move(job);
}

std::shared_ptr<InstallImpl> InstallWrapper::CurrentJob() const {
  std::lock_guard lock(job_mutex_);
  return job_;
}

void InstallWrapper::StartInstallThread(std::function<void()> on_end) {
  if (!job_ || install_thread_) return;
  // The thread's own reference keeps the job alive while Main runs.
  InstallImpl* job = job_.get();
  install_thread_ = install_thread::Start(job_, [job, on_end = std::move(on_end)] {
    job->Main();
    if (on_end) on_end();
  });
}

void InstallWrapper::JoinInstallThread() {
  if (!install_thread_) return;
  install_thread::Join(*install_thread_);
  install_thread_.reset();
}

void InstallWrapper::ExitInstall() {
  if (!install_thread_) return;
  if (!install_thread::HasEnded(*install_thread_)) {
    if (job_) job_->Stop();
    if (!job_ || !job_->WaitUntilInstallFinished(kExitWait)) {
      LogCallSite("install_task exit stuck")();
      ErrorEvent event;
      event.error_code = 103;
      nuvarel_report::ReportError(event);
      install_thread_.reset();  // joined by shutdown, never detached
      return;
    }
  }
  JoinInstallThread();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const std::shared_ptr<InstallImpl> job = CurrentJob();
  if (!job) return;
  if (!ctrl.app_id || *ctrl.app_id != config.install_config.app_id.value_or(std::string())) return;
  if (ctrl.source.value_or(std::string()) != config.sdk_product) return;
  switch (ctrl.code) {
    case kInstallCtrlResume:
      LogCallSite("[user-ctrl] resume")();
      job->Resume();
      break;
    case kInstallCtrlPause:
      LogCallSite("[user-ctrl] pause")();
      job->Pause();
      break;
    case kInstallCtrlStop:
      LogCallSite("[user-ctrl] stop")();
      RequestExit();
      break;
    default:
      break;
  }
}

void InstallWrapper::LaunchClient() {
  LogCallSite("hand over to the engine's client (client launch is not part of this build)")();
}

// Silent front end.

InstallSilent::InstallSilent() { InitIpc(); }

void InstallSilent::Exec() {
  LogCallSite("{} runs {}")(Name(), JobName(job_.get()));
  if (job_) {
    StartInstallThread();
    JoinInstallThread();
  } else {
    OnInstallCtrl(InstallNotice(InstallStage::Complete));
  }
}

void InstallSilent::RequestExit() {
  // Exec waits for the install thread; the stopped job ends it.
  if (const std::shared_ptr<InstallImpl> job = CurrentJob()) job->Stop();
}

void InstallSilent::PostInstallCtrl(const InstallNotice& notice) {
  std::lock_guard lock(notice_mutex_);
  OnInstallCtrl(notice);
}

void InstallSilent::PostAppInstallCtrl(const AppInstallNotice& notice) {
  std::lock_guard lock(notice_mutex_);
  OnAppInstallCtrl(notice);
}

void InstallSilent::OnInstallCtrl(const InstallNotice& notice) {
  LogCallSite("stage {} ({})")(static_cast<int32_t>(notice.stage), InstallStageName(notice.stage));
  if (notice.stage == InstallStage::Complete) LaunchClient();
}

// Window front end.

InstallWindow::InstallWindow() { InitIpc(); }

void InstallWindow::Exec() {
  LogCallSite("{} runs {}")(Name(), JobName(job_.get()));
  window_ = platform::window::Window::Create(kInstallWindowClass);
  if (!window_) LogCallSite("the window could not be registered; it cannot be raised by others")();
  std::optional<platform::window::Handle> wake;
  if (window_) {
    std::lock_guard lock(notice_mutex_);
    notice_target_ = window_->handle();
    wake = notice_target_;
  }
  auto& config = GlobalConfig::GetInstance();
  if (!job_ && config.IsFullyInstalled() && !config.IsInstallingApp()) {
    LaunchClient();
  } else if (!job_) {
    LogCallSite("no install to run")();
  } else {
    // The start page comes with the window toolkit; the install starts at once.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    StartInstallThread([ended, wake] {
      ended->store(true);
      if (wake) platform::window::PostMessage(*wake, platform::window::kMsgQuit);
    });
    if (window_) {
      while (!ended->load() && !exit_requested_.load()) {
        auto message = window_->GetMessage(std::chrono::milliseconds(250));
        if (!message) continue;
        if (message->id == platform::window::kMsgShow) {
          window_->Apply(*message);
          LogCallSite("window shown (show command {}) at the request of process {}")(message->wparam,
                                                                                      message->sender_pid);
        } else if (message->id == platform::window::kMsgActivate) {
          window_->Apply(*message);
          LogCallSite("window brought to the front at the request of process {}")(message->sender_pid);
        } else if (message->id == kMsgInstallNotice && message->sender_pid == ::getpid()) {
          DrainTasks();
        } else if (message->id == kMsgChildInstallerReady) {
          // Counts only from the child installer the run started; the job's
          // hand-over then ends the run, and with it this loop.
          if (const auto job = CurrentJob()) job->OnChildInstallerReadyFrom(message->sender_pid);
        }
      }
    }
    // A run whose job ended is joined; one the SDK stopped gets the exit wait.
    if (exit_requested_.load() && !ended->load()) {
      ExitInstall();
    } else {
      JoinInstallThread();
    }
  }
  {
    std::lock_guard lock(notice_mutex_);
    notice_target_.reset();
  }
  DrainTasks();
  window_.reset();
}

void InstallWindow::RequestExit() {
  exit_requested_.store(true);
  std::lock_guard lock(notice_mutex_);
  if (notice_target_) platform::window::PostMessage(*notice_target_, platform::window::kMsgQuit);
}

void InstallWindow::PostTask(std::function<void()> task) {
  std::optional<platform::window::Handle> target;
  {
    std::lock_guard lock(notice_mutex_);
    tasks_.push_back(std::move(task));
    target = notice_target_;
  }
  // A lost wake-up (full queue) only delays the task to the next message.
  if (target) platform::window::PostMessage(*target, kMsgInstallNotice);
}

void InstallWindow::DrainTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(notice_mutex_);
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) task();
}

void InstallWindow::PostInstallCtrl(const InstallNotice& notice) {
  PostTask([this, notice] { OnInstallCtrl(notice); });
}

void InstallWindow::PostAppInstallCtrl(const AppInstallNotice& notice) {
  PostTask([this, notice] { OnAppInstallCtrl(notice); });
}

void InstallWindow::PostInstallerParamsChange(const InstallerParams& params) {
  PostTask([this, params] { OnInstallerParamsChange(params); });
}

std::optional<platform::window::Handle> InstallWindow::GetWindowHandle() {
  std::lock_guard lock(notice_mutex_);
  return notice_target_;
}

void InstallWindow::OnInstallCtrl(const InstallNotice& notice) {
  LogCallSite("stage {} ({})")(static_cast<int32_t>(notice.stage), InstallStageName(notice.stage));
  if (notice.stage == InstallStage::Complete) LaunchClient();
}

void InstallWindow::OnAppInstallCtrl(const AppInstallNotice& notice) {
  LogCallSite("app {} action {}")(notice.pkgname, notice.action);
}
