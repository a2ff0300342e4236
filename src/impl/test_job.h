// Shared pieces of the install job tests: a front end that records what it
// is handed, a job that runs a script of Notify* steps on its install
// thread, and the rows of the install-state store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/records/app_install_state.h"
#include "src/impl/job_base.h"

namespace install_test {

// Everything a front end was handed, kept apart from the front end so that
// it can be read after the front end is gone.
struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InstallNotice> notices;
  std::vector<std::thread::id> threads;  // the thread each notice came on

  // Waits until `count` notices arrived or the deadline passes.
  bool WaitFor(size_t count, std::chrono::seconds timeout = std::chrono::seconds(30));
  std::vector<InstallNotice> Notices();
};

class RecordingFrontEnd : public IInstallNotify {
 public:
  explicit RecordingFrontEnd(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
  void PostInstallCtrl(const InstallNotice& notice) override;
  void PostAppInstallCtrl(const AppInstallNotice&) override {}
  void OnInstallCtrl(const InstallNotice&) override {}
  void OnAppInstallCtrl(const AppInstallNotice&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

 private:
  std::shared_ptr<Recording> recording_;
};

// A job whose Main runs the given script; the Notify* steps are public here.
class ScriptJob : public InstallImpl {
 public:
  using Script = std::function<InstErrorCode(ScriptJob&)>;
  ScriptJob(std::weak_ptr<IInstallNotify> notify, Script script, size_t component_count = 0);
  ~ScriptJob() override;

  InstErrorCode Main() override { return script_(*this); }
  void Stop() override { SetControlState(ControlState::kStopped); }
  void Pause() override { SetControlState(ControlState::kPaused); }
  void Resume() override { SetControlState(ControlState::kRunning); }
  std::string_view Name() const override { return "ScriptJob"; }

  using InstallImpl::NotifyCancel;
  using InstallImpl::NotifyComplete;
  using InstallImpl::NotifyError;
  using InstallImpl::NotifyInstallEnd;
  using InstallImpl::NotifyInstalling;
  using InstallImpl::NotifyInstallStart;
  using InstallImpl::NotifyStart;
  using InstallImpl::StartJobThread;
  using InstallImpl::TakeChildReadyFuture;
  using InstallImpl::WaitWhilePaused;

  // Set when the job is destroyed, with the thread it was destroyed on.
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);

 private:
  Script script_;
};

// The rows of install_states.db: package name to the stored state.
std::map<std::string, AppInstallState> StoredStates();

}  // namespace install_test
