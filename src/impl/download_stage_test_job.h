// A job for the download stage's tests: a fixed component list, a real
// downloader and control state (stop, pause and resume reach the download
// as the install job's do), and a record of what the stage reported. App
// states also go out as the installer's own (to a listening SDK stand-in).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/global_config.h"
#include "src/impl/download_stage.h"
#include "src/impl/installer_app_state.h"
#include "teemo/teemo.h"

// Stands in for the install job by answering the download stage's calls from memory, while a test
// thread steers the run and reads back what happened. The stage asks for the control state and
// blocks in the two wait methods; Stop, Pause and Resume change that state first and only then act
// on the downloader. One mutex covers the state, the wait counters, the downloader pointer and the
// recorded lists, and one condition variable serves both sides: it wakes the stage on a state
// change and the test on a new wait or app state.
class StageTestJob : public DownloadJob {
 public:
  explicit StageTestJob(std::vector<data::Component> components) : components_(std::move(components)) {
    // Sums over the member, since the parameter has been moved from; sizes 100 and 50 give a total
    // of 150.
    for (const auto& c : components_) total_ += c.size;
  }

  struct AppState {
    std::string status;
    float percent = 0;
    std::string completed, total, speed;
  };

  bool RequestComponentInfo() override { return list_available; }
  const std::vector<data::Component>& Components() const override { return components_; }
  uint64_t TotalBytes() const override { return total_; }
  std::atomic<uint64_t>& FinishedBytes() override { return finished_; }
  std::atomic<int64_t>& LastSpeed() override { return last_speed_; }
  std::atomic<bool>& PauseToReport() override { return pause_to_report_; }
  std::atomic<int64_t>& DownloadStartTimeNs() override { return download_start_; }
  std::atomic<int64_t>& ComponentDownloadStartTimeNs() override { return component_start_; }
  std::shared_ptr<teemo::Teemo> EnsureDownloader() override {
    std::lock_guard lock(mutex_);
    if (!downloader_) downloader_ = std::make_shared<teemo::Teemo>();
    return downloader_;
  }

  ControlState GetControlState() override {
    std::lock_guard lock(mutex_);
    const ControlState answer = state_;
    // A stop that lands right after this query, before any run exists to
    // be stopped (the job's Stop then only sets the state).
    if (++state_queries_ == stop_after_query) state_ = ControlState::kStopped;
    return answer;
  }
  ControlState WaitWhilePaused() override {
    std::unique_lock lock(mutex_);
    // Counts calls, including those that return at once because nothing is paused. The mutex stays
    // held until the wait blocks or the method returns, so a test that sees the new count knows
    // the stage got that far.
    ++pause_waits_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return state_ != ControlState::kPaused; });
    return state_;
  }
  bool WaitForStop(std::chrono::steady_clock::duration duration) override {
    std::unique_lock lock(mutex_);
    ++stop_waits_;
    cv_.notify_all();
    // True as soon as the state is stopped, also when it was so before the call; false when the
    // duration runs out. A pause or resume does not end the wait.
    return cv_.wait_for(lock, duration, [this] { return state_ == ControlState::kStopped; });
  }

  void SetStage(InstallStage stage) override { stage_ = stage; }
  void ReportAppState(const std::string& status, float percent, const std::string& completed, const std::string& total,
                      const std::string& speed) override {
    {
      // The lock covers only the recording and is released before the state is sent out. A test
      // woken by WaitForAppState may therefore run before the send below has finished.
      std::lock_guard lock(mutex_);
      app_states_.push_back({status, percent, completed, total, speed});
    }
    cv_.notify_all();
    const GlobalConfig& config = GlobalConfig::GetInstance();
    ReportInstallerAppState(config.engine_type, status, config.install_action == 1, config.sdk_product,
                            config.install_config.app_id.value_or(""), config.ad_recommend_id, percent, completed,
                            total, speed, std::nullopt);
  }
  void PostNotice(const InstallNotice& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
  }
  void NotifyError(int32_t code, std::string_view) override { error_ = code; }
  void NotifyCancel() override { cancelled_ = true; }
  void DeleteProductKeys() override { keys_deleted_ = true; }
  void SetCurrentComponent(std::string name) override {
    std::lock_guard lock(mutex_);
    current_components_.push_back(std::move(name));
  }

  // The install job's control operations.
  void Stop(bool reach_downloader = true) {
    SetState(ControlState::kStopped);
    if (!reach_downloader) return;
    // Works on a copy of the pointer, so the wait does not hold mutex_, which the job's reporting
    // methods also take.
    if (auto teemo = Downloader()) {
      if (teemo->state() != teemo::DownloadState::Stopped) teemo->stop();
      teemo->wait();
    }
  }
  void Pause() {
    SetState(ControlState::kPaused);
    if (auto teemo = Downloader(); teemo && teemo->state() == teemo::DownloadState::Downloading) {
      teemo->pause();
      // Set only when a running download was really paused; a pause with no active download
      // changes just the control state.
      pause_to_report_ = true;
    }
  }
  void Resume() {
    SetState(ControlState::kRunning);
    if (auto teemo = Downloader(); teemo && teemo->state() == teemo::DownloadState::Paused) teemo->resume();
  }

  // Waits until the stage waits in WaitWhilePaused (or WaitForStop) that
  // many times in all.
  bool WaitForPauseWaits(int n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pause_waits_ >= n; });
  }
  bool WaitForStopWaits(int n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return stop_waits_ >= n; });
  }

  bool WaitForAppState(const std::string& status, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    // Searches the whole record, so a status reported before the call satisfies it at once. False
    // means the timeout passed.
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(app_states_.begin(), app_states_.end(), [&](const AppState& s) { return s.status == status; });
    });
  }

  std::vector<AppState> app_states() {
    std::lock_guard lock(mutex_);
    return app_states_;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // app_states() takes the mutex itself and returns a copy, so this method must not hold the
    // non-recursive lock around the call.
    for (const auto& s : app_states()) out.push_back(s.status);
    return out;
  }
  std::vector<InstallNotice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::shared_ptr<teemo::Teemo> Downloader() {
    std::lock_guard lock(mutex_);
    return downloader_;
  }

  bool list_available = true;
  int stop_after_query = 0;  // 0: never
  std::atomic<InstallStage> stage_{InstallStage::Start};
  std::atomic<int32_t> error_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> keys_deleted_{false};
  std::vector<std::string> current_components_;

 private:
  void SetState(ControlState state) {
    {
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    // A pause cannot make any waiter's condition true, so only running and stopped need to wake
    // them.
    if (state != ControlState::kPaused) cv_.notify_all();
  }

  std::vector<data::Component> components_;
  uint64_t total_ = 0;
  std::atomic<uint64_t> finished_{0};
  std::atomic<int64_t> last_speed_{0};
  std::atomic<bool> pause_to_report_{false};
  std::atomic<int64_t> download_start_{0};
  std::atomic<int64_t> component_start_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  ControlState state_ = ControlState::kRunning;
  int state_queries_ = 0;
  int pause_waits_ = 0;
  int stop_waits_ = 0;
  std::shared_ptr<teemo::Teemo> downloader_;
  std::vector<AppState> app_states_;
  std::vector<InstallNotice> notices_;
};
