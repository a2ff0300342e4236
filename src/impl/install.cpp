#include "src/impl/install.h"

#include <chrono>

#include "common/log/logger.h"

Install::Install(std::weak_ptr<IInstallNotify> notify, std::chrono::milliseconds child_ready_wait,
                 std::chrono::milliseconds installing_flag_wait, std::chrono::milliseconds earlier_setup_wait,
                 std::chrono::milliseconds silent_child_wait)
    : InstallImpl(std::move(notify)),
      installing_flag_wait_(installing_flag_wait),
      child_ready_wait_(child_ready_wait),
      earlier_setup_wait_(earlier_setup_wait),
      silent_child_wait_(silent_child_wait) {}

// The downloader goes first: its destructor waits for a run that may still
// call back into the job's fields.
Install::~Install() {
  std::shared_ptr<teemo::Teemo> downloader;
  {
    std::lock_guard lock(downloader_mutex_);
    downloader.swap(downloader_);
  }
}

std::shared_ptr<teemo::Teemo> Install::EnsureDownloader() {
  std::lock_guard lock(downloader_mutex_);
  if (!downloader_) downloader_ = std::make_shared<teemo::Teemo>();
  return downloader_;
}

std::shared_ptr<teemo::Teemo> Install::downloader() {
  std::lock_guard lock(downloader_mutex_);
  return downloader_;
}

web_api::RequestControl Install::MakeRequestControl() {
  web_api::RequestControl control;
  control.stopped = [this] { return control_state() == ControlState::kStopped; };
  control.sleeper = [this](std::chrono::milliseconds pause) { WaitForStop(pause); };
  return control;
}

void Install::Stop() {
  SetControlState(ControlState::kStopped);
  // The downloader is held by a copy of its pointer, so the wait below
  // needs no lock of the job's.
  if (const auto teemo = downloader()) {
    if (teemo->state() != teemo::DownloadState::Stopped) teemo->stop();
    teemo->wait();
  }
}

// A stop is final: a pause or a resume that comes after it (a late IPC
// message) neither restarts the download nor wakes the stopped stage.
void Install::Pause() {
  if (!SetControlStateUnlessStopped(ControlState::kPaused)) return;
  if (const auto teemo = downloader(); teemo && teemo->state() == teemo::DownloadState::Downloading) {
    teemo->pause();
    pause_to_report_ = true;
  }
}

void Install::Resume() {
  if (!SetControlStateUnlessStopped(ControlState::kRunning)) return;
  if (const auto teemo = downloader(); teemo && teemo->state() == teemo::DownloadState::Paused) teemo->resume();
}
