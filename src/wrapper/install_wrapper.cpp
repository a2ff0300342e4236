#include "src/wrapper/install_wrapper.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/log/logger.h"
#include "src/global_config.h"

namespace {

const char* StageName(InstallStage stage) {
  switch (stage) {
    case InstallStage::Start: return "Start";
    case InstallStage::Complete: return "Complete";
    case InstallStage::Error: return "Error";
    case InstallStage::Cancelled: return "Cancelled";
    default: return "Progress";
  }
}

std::string_view JobName(const InstallImpl* job) { return job ? job->Name() : std::string_view("no job"); }

}  // namespace

InstallWrapper::InstallWrapper() = default;

InstallWrapper::~InstallWrapper() {
  JoinInstallThread();
  job_.reset();
}

void InstallWrapper::SetJob(std::unique_ptr<InstallImpl> job) {
  JoinInstallThread();  // a running job is never destroyed under its thread
  job_ = std::move(job);
}

void InstallWrapper::StartInstallThread(std::function<void()> on_end) {
  if (!job_ || install_thread_.joinable()) return;
  install_thread_ = std::thread([job = job_.get(), on_end = std::move(on_end)] {
    job->Main();
    if (on_end) on_end();
  });
}

void InstallWrapper::JoinInstallThread() {
  if (install_thread_.joinable()) install_thread_.join();
}

void InstallWrapper::LaunchClient() {
  LogCallSite("hand over to the engine's client (client launch is not part of this build)")();
}

// Silent front end.

InstallSilent::InstallSilent() { InitIpc(); }

void InstallSilent::Exec() {
  LogCallSite("{} runs {}")(Name(), JobName(job_.get()));
  if (!GlobalConfig::GetInstance().IsEngineInstalled()) {
    StartInstallThread();
    JoinInstallThread();
  } else {
    OnInstallCtrl({InstallStage::Complete});
  }
}

void InstallSilent::PostInstallCtrl(const InstallNotice& notice) {
  std::lock_guard lock(notice_mutex_);
  OnInstallCtrl(notice);
}

void InstallSilent::OnInstallCtrl(const InstallNotice& notice) {
  LogCallSite("stage {} ({})")(static_cast<int32_t>(notice.stage), StageName(notice.stage));
  if (notice.stage == InstallStage::Complete) LaunchClient();
}

// Window front end.

InstallWindow::InstallWindow() { InitIpc(); }

void InstallWindow::Exec() {
  LogCallSite("{} runs {}")(Name(), JobName(job_.get()));
  window_ = platform::window::Window::Create(kInstallWindowClass);
  if (!window_) LogCallSite("the window could not be registered; it cannot be raised by others")();
  if (window_) {
    std::lock_guard lock(notice_mutex_);
    notice_target_ = window_->handle();
  }
  auto& config = GlobalConfig::GetInstance();
  if (!job_ && config.IsFullyInstalled() && !config.IsInstallingApp()) {
    LaunchClient();
  } else if (!job_) {
    LogCallSite("no install to run")();
  } else {
    // The start page comes with the window toolkit; the install starts at once.
    std::atomic<bool> done{false};
    StartInstallThread([this, &done] {
      done.store(true);
      if (window_) platform::window::PostMessage(window_->handle(), platform::window::kMsgQuit);
    });
    if (window_) {
      while (!done.load()) {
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
          DrainNotices();
        }
      }
    }
    JoinInstallThread();
  }
  {
    std::lock_guard lock(notice_mutex_);
    notice_target_.reset();
  }
  DrainNotices();
  window_.reset();
}

void InstallWindow::PostInstallCtrl(const InstallNotice& notice) {
  std::optional<platform::window::Handle> target;
  {
    std::lock_guard lock(notice_mutex_);
    notices_.push_back(notice);
    target = notice_target_;
  }
  // A lost wake-up (full queue) only delays the notice to the next message.
  if (target) platform::window::PostMessage(*target, kMsgInstallNotice);
}

void InstallWindow::DrainNotices() {
  std::deque<InstallNotice> notices;
  {
    std::lock_guard lock(notice_mutex_);
    notices.swap(notices_);
  }
  for (const auto& notice : notices) OnInstallCtrl(notice);
}

void InstallWindow::OnInstallCtrl(const InstallNotice& notice) {
  LogCallSite("stage {} ({})")(static_cast<int32_t>(notice.stage), StageName(notice.stage));
  if (notice.stage == InstallStage::Complete) LaunchClient();
}
