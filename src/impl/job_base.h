// InstallImpl: the abstract base of the install jobs (Install for an engine
// that is absent, Reinstall for one that is installed but incomplete).
//
// A job carries out one run. Start-up builds it (always through
// std::make_shared) with a weak reference to its front end, which owns it
// and runs Main on an install thread (install_thread.h). The install
// thread holds its own shared reference, so a job outlives a front end
// that is destroyed while Main runs; its notices are then dropped.
//
// The Notify* operations are the only way a job reports a change of stage:
// each sets the stage, sends the installer's own app state to the SDK
// process and the install-state store (installer_app_state.h), sends
// analytics events where noted and posts an InstallNotice to the front end.
// They run on the install thread.
//
// Threads: Main and Notify* on the install thread; Stop, Pause, Resume and
// OnChildInstallerReady on front-end threads; IsFinished and
// WaitUntilInstallFinished on the front end's exit path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/retry.h"
#include "common/records/client_update_info.h"
#include "platform/process/process_stop.h"
#include "src/impl/inst_error_code.h"
#include "src/impl/install_notice.h"
#include "src/impl/install_notify.h"
#include "src/impl/job_stage.h"

struct ComponentArchive;

// The control state of a job: written under the control lock.
enum class ControlState : int32_t {
  kRunning = 0,
  kPaused = 1,
  kStopped = 2,
};

class InstallImpl : public std::enable_shared_from_this<InstallImpl> {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Runs the whole job on the install thread and answers the run's result.
  virtual InstErrorCode Main() = 0;
  // What the install thread runs: Main, then marks the job as returned and
  // wakes the finish waiters (a job may return without a finishing stage,
  // as after a hand-over, and nothing is left to wait for then).
  InstErrorCode RunMain();
  // Requests that the job stop; may block until the current download run
  // has ended.
  virtual void Stop() = 0;
  // A self-updated child installer has taken over: fulfils the child
  // hand-shake with 1. Further calls have no effect.
  virtual void OnChildInstallerReady();
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // The job's name in log lines ("Install", "Reinstall").
  virtual std::string_view Name() const = 0;

  // True exactly when the stage is Complete, Error or Cancelled.
  bool IsFinished();
  // Waits until IsFinished or the timeout has passed (steady clock);
  // answers IsFinished at the end. Returns at once for a finished job.
  bool WaitUntilInstallFinished(std::chrono::steady_clock::duration timeout);
  // Waits until IsFinished, or RunMain has returned, or the timeout has
  // passed; answers whether either holds at the end.
  bool WaitUntilInstallEnded(std::chrono::steady_clock::duration timeout);
  // Whether RunMain has returned.
  bool HasReturned();

  InstallStage stage() const { return stage_.load(); }
  // The run that this job takes over has announced its start already (a
  // repair that hands the run to an install): NotifyStart then only sets
  // the stage, so that a run sends one start notice.
  void ContinueStartedRun() { run_started_.store(true); }
  // The number of components of the list the job fetched (0 before). Read
  // on the window thread after a notice of the job, which orders it after
  // the install thread's write.
  size_t ComponentCount() const { return components_.size(); }
  ControlState control_state();

  // Steady-clock nanoseconds, the unit of every time the job keeps.
  static int64_t SteadyNowNs();

  // The clean-up of a failed download stage: removes the product key from
  // both hives unless an installed but incomplete engine is there
  // (install_stage.cpp).
  void DeleteProductKeys();

 protected:
  void NotifyStart();
  void NotifyInstallStart();
  // Component `index` (from 0) of the component list, of type `type`, is
  // being installed.
  void NotifyInstalling(uint64_t index, int32_t type);
  // The install is done: "Installed" is stored and sent (and the notice
  // posted). A row that cannot be stored is no finished install: the run's
  // store-refusal line (the disk line and 10 on a full disk, else 111 and
  // the database's path with the reason) and a line telling what the row
  // that peers read holds are said, nothing is sent or posted, and the
  // code is returned; kInstSuccess otherwise.
  InstErrorCode NotifyInstallEnd();
  void NotifyComplete();
  // `caller` names the failing step ("Install::InstallStage"). The run's
  // exit code is set by the caller before.
  void NotifyError(int32_t code, std::string_view caller);
  void NotifyCancel();

  // The "notice" step: posts to the front end while it exists, holding a
  // strong reference for the call; dropped when it is gone.
  void PostNotice(const InstallNotice& notice) const;
  // The front end while it exists.
  std::shared_ptr<IInstallNotify> LockNotify() const { return notify_.lock(); }
  // The "app state" step: the installer's own app state with the
  // configuration's values (engine type, download-only, SDK product, app
  // id, recommend id).
  void ReportAppState(const std::string& status, float percent = 0, const std::string& completed = {},
                      const std::string& total = {}, const std::string& speed = {},
                      std::optional<int32_t> code = std::nullopt) const;
  // Sets a stage that does not finish the job (install thread only).
  void SetStage(InstallStage stage);
  // Sets a finishing stage under the finish lock and wakes every waiter.
  void SetFinishingStage(InstallStage stage);

  // Control state: running and stopped wake every waiter of the control
  // condition, paused wakes no one.
  void SetControlState(ControlState state);
  // Pause and resume: false, with nothing changed, once the job is stopped.
  bool SetControlStateUnlessStopped(ControlState state);
  // Blocks while the job is paused; answers the state that ended the wait.
  ControlState WaitWhilePaused();
  // Waits up to `duration` (steady clock) and returns at once when the job
  // is or becomes stopped; true when it is stopped. The retry pauses of the
  // job's web requests wait here.
  bool WaitForStop(std::chrono::steady_clock::duration duration);

  // The one future of the child hand-shake (taken once, by the hand-over).
  std::future<int32_t> TakeChildReadyFuture();

  // The install stage's steps, in install_stage.cpp (the stage itself
  // is Install::InstallStageImpl). Each logs and reports its own failure.
  bool SetNuvarelRegisteryPre();
  bool ReleaseUnzipTool();
  // Every component's pass; 0, the client's failure code, or kInstCancelled
  // when the run's stop ended a setup program.
  InstErrorCode InstallComps();
  // One component: archive check, unpacking, integrity, setup program.
  InstErrorCode InstallComponent(const data::Component& component, const std::u16string& staging);
  // Opens the component's archive once (*archive) and checks it on that
  // descriptor; UnzipComponent unpacks from the same one.
  bool VerifyArchive(const data::Component& component, ComponentArchive* archive);
  bool UnzipComponent(const data::Component& component, const std::u16string& staging, const ComponentArchive& archive);
  bool CheckComponentIntegrity(const data::Component& component, const std::u16string& staging);
  // kInstSuccess, kInstSetupProgram (reported), or kInstCancelled when the
  // run's stop ended the program.
  InstErrorCode ExecuteSetup(const data::Component& component, const std::u16string& staging);
  void WriteMainVersionFile();
  bool SetNuvarelRegisteryPost();
  [[nodiscard]] bool RegisterMainVersion();
  [[nodiscard]] bool SetAutoStartSwitch();
  // Writes the main version, the mark of an installed engine; the install
  // stage's last step.
  bool CommitMainVersion();

  // Starts `fn` on a thread that holds this job until `fn` returns; the
  // thread is joined before the program's services stop (install_thread.h).
  // False when the thread could not be started.
  bool StartJobThread(std::function<void()> fn);

  std::vector<data::Component> components_;
  std::atomic<int64_t> install_start_time_ns_{0};
  std::atomic<int64_t> component_install_start_time_ns_{0};
  std::atomic<int64_t> download_start_time_ns_{0};
  std::atomic<int64_t> component_download_start_time_ns_{0};
  // Where the install stage writes out and loads the archive library:
  // "7za.dll" in the product's "install-resources" temporary folder.
  const std::u16string seven_zip_path_;
  // The pauses between attempts to store the main version, which the
  // process stop ends (the run then ends as stopped, not after the
  // pauses); tests pass their own.
  base::RetrySleeper retry_sleeper_ = [](std::chrono::milliseconds pause) { platform::WaitForProcessStop(pause); };

 private:
  // Written by the install thread; the finishing stages also under
  // finish_mutex_. Atomic so that front-end threads read it safely.
  std::atomic<InstallStage> stage_{InstallStage::None};
  std::atomic<bool> run_started_{false};

  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  ControlState control_state_ = ControlState::kRunning;  // guarded by control_mutex_

  std::mutex finish_mutex_;
  std::condition_variable finish_cv_;
  bool returned_ = false;  // guarded by finish_mutex_

  std::mutex child_ready_mutex_;
  std::promise<int32_t> child_ready_;
  bool child_ready_set_ = false;  // guarded by child_ready_mutex_

  std::weak_ptr<IInstallNotify> notify_;
};

// The percent of NotifyInstalling's notice: (index + 1) / count * 100,
// within 0 to 100; none when the list is empty.
std::optional<double> InstallingPercent(uint64_t index, uint64_t count);
