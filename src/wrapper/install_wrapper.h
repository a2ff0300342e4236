// The front ends of a run. A run has exactly one: the object that owns the
// install job, runs the job's Main on its install thread, receives the job's
// notices (IInstallNotify) and decides when the run is over.
//
// InstallWrapper is what every front end shares: the user control that the
// SDK sends over IPC (OnUserInstallCtrl) and the stop sequence (Exit), which
// runs once per process whichever front end or thread asks first: it stops
// the job, waits at most kExitWait for it to finish or return and joins its
// thread; a job that does neither is logged ("install_task exit stuck"),
// reported (dt_error 103) and its thread left to shutdown, which joins it
// (src/impl/install_thread.h; no thread is ever detached).
//
// InstallSilent runs without a window and handles notices on the posting
// thread; InstallWindow (install_window.h) is the windowed front end
// (window class "nuvarel_install").
//
// Lifetime: start-up owns the front end through a shared pointer and the job
// holds it only weakly. A front end destroyed with its install thread still
// running runs the stop sequence first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/desktop/window.h"
#include "src/impl/install_thread.h"
#include "src/impl/job_base.h"

inline constexpr char16_t kInstallWindowClass[] = u"nuvarel_install";
// Set when an install the SDK asked for has completed.
inline constexpr char16_t kSdkInstallMark[] = u"dider.sdk.mark";

// The process-wide once flag of the stop sequence, shared by every front end.
std::once_flag& InstallStopOnce();

// The run was stopped and its job has not finished (or never started): the
// run's exit code stays the result the job already stored (a success
// included) or a failure stored otherwise, else becomes 102
// (kInstCancelled). A job that still finishes later stores its own result
// over it. Every way a run ends stopped sets its code here.
void RecordUnfinishedRun();

class InstallWrapper : public IInstallNotify, public std::enable_shared_from_this<InstallWrapper> {
 public:
  // How long the stop sequence waits for a stopped job.
  static constexpr std::chrono::seconds kExitWait{3};

  InstallWrapper();
  // Runs the stop sequence when the install thread was started and not
  // yet joined or handed over.
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Takes the job (or none) before Exec.
  void SetJob(std::shared_ptr<InstallImpl> job);
  const InstallImpl* job() const { return job_.get(); }
  // The job as IPC threads see it: the handlers are registered before
  // SetJob runs, so they read it under a lock.
  std::shared_ptr<InstallImpl> CurrentJob() const;

  // Runs the whole run on the calling (main) thread and returns when it is
  // over. The run's exit code is the one the job keeps in GlobalConfig.
  virtual void Exec() = 0;
  // The front end's name in log lines ("InstallSilent", "InstallWindow").
  virtual std::string_view Name() const = 0;

  // Resume (0), pause (1) or stop (2, through StopRun) for the run's own app
  // and SDK product; anything else does nothing. Runs on the calling (IPC)
  // thread, the stop sequence included.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // Stops the job and lets the run end: StopInstallTask under the process's
  // once flag. Any thread, any number of times; a call while another thread
  // runs the sequence waits for it, later calls return at once.
  virtual void Exit();

  // A stop of the run, whatever asks for it (a stop signal, the SDK's stop,
  // the user's quit, a newer installer announcing itself): requests the
  // process stop (platform/process/process_stop.h), so that every wait watching it
  // ends (web requests and their lookups, the download probe, boxes, the
  // folder chooser), then runs Exit. The exit code is no business of this:
  // each source keeps its own rule (a signal records the run as stopped, the
  // user's quit on the start page leaves its 0, a result the job stored
  // wins). The run's own end (completion, a failure, a refusal) is no stop
  // and calls Exit alone. Any thread.
  void StopRun();

  // Set once the run is over or the job was asked to stop; never cleared.
  bool exiting() const { return exiting_.load(); }

 protected:
  // Starts the job's Main (InstallImpl::RunMain) on the install thread;
  // on_end runs on that thread after Main has returned (the front end may
  // be gone by then). False without a job or when no thread could be made.
  bool StartInstallThread(std::function<void()> on_end = {});
  // Waits for the install thread to end and joins it.
  void JoinInstallThread();
  // The body of the stop sequence (see the file comment).
  void StopInstallTask();

  std::atomic<bool> exiting_{false};
  // Written by SetJob only; the main thread reads it freely, other threads
  // through CurrentJob.
  std::shared_ptr<InstallImpl> job_;

 private:
  mutable std::mutex job_mutex_;
  std::optional<install_thread::Id> install_task_;  // guarded by job_mutex_
};

class InstallSilent : public InstallWrapper {
 public:
  // Registers the IPC handlers first.
  InstallSilent();
  void Exec() override;
  std::string_view Name() const override { return "InstallSilent"; }
  // Handled at once on the calling thread.
  void PostInstallCtrl(const InstallNotice& notice) override { OnInstallCtrl(notice); }
  void PostAppInstallCtrl(const AppInstallNotice& notice) override { OnAppInstallCtrl(notice); }
  // Complete: links (not for a download-only run), the SDK's once-flag, the
  // completion report and the client's start request, then the end of the
  // run; the hand-overs (13, 14), Error and Cancelled end the run; every
  // other stage is ignored.
  void OnInstallCtrl(const InstallNotice& notice) override;
  void OnAppInstallCtrl(const AppInstallNotice&) override {}
  // The stop sequence, then the end of the run (wakes Exec).
  void Exit() override;
  // Ends the run: sets exiting and wakes Exec's wait.
  void NotifyDone();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
};
