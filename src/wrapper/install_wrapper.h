// The front ends of a run. InstallWrapper is the part every front end
// shares: it owns the install job (shared with the job's install thread),
// runs the job's Main on that thread, turns the SDK's pause, resume and stop
// requests into the job's control operations, and ends the run with the
// exit wait. InstallSilent runs without a window; InstallWindow is the
// windowed front end (window class "nuvarel_install").
//
// Lifetime: a front end may be destroyed while its job still runs (the
// job's thread keeps the job alive and its notices are then dropped); the
// install thread is never detached, shutdown joins it before the services
// stop (src/impl/install_thread.h).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/window.h"
#include "src/impl/install_impl.h"
#include "src/impl/install_thread.h"

inline constexpr char16_t kInstallWindowClass[] = u"nuvarel_install";

class InstallWrapper : public IInstallNotify, public std::enable_shared_from_this<InstallWrapper> {
 public:
  // How long the exit waits for a stopped job to finish.
  static constexpr std::chrono::seconds kExitWait{3};

  InstallWrapper();
  // Never waits for the job: a thread still running is left to shutdown.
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
  // over.
  virtual void Exec() = 0;
  // The front end's name in log lines ("InstallSilent", "InstallWindow").
  virtual std::string_view Name() const = 0;

  // Pause, resume or stop for the run's own app and SDK product; other
  // controls do nothing. Runs on the calling (IPC) thread.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

 protected:
  // Starts the job's Main on the install thread; on_end runs on that thread
  // after Main (it must not touch the front end, which may be gone).
  void StartInstallThread(std::function<void()> on_end = {});
  // Waits for the install thread to end and joins it.
  void JoinInstallThread();
  // The exit of a run: when the install thread still runs, stops the job
  // and waits at most kExitWait for it to finish; then joins the thread.
  // A job that does not finish in time is logged ("install_task exit
  // stuck"), reported (error 103) and its thread left to shutdown.
  void ExitInstall();
  // Makes Exec end the run (the SDK asked for a stop).
  virtual void RequestExit() = 0;
  // Logs that the run hands over to the engine's client; the client launch
  // comes with the install engine.
  void LaunchClient();

  // Written by SetJob only; the main thread reads it freely, other threads
  // through CurrentJob.
  std::shared_ptr<InstallImpl> job_;

 private:
  mutable std::mutex job_mutex_;
  std::optional<install_thread::Id> install_thread_;
};

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent();
  void Exec() override;
  std::string_view Name() const override { return "InstallSilent"; }
  // Handled at once on the calling thread, one at a time.
  void PostInstallCtrl(const InstallNotice& notice) override;
  void PostAppInstallCtrl(const AppInstallNotice& notice) override;
  void OnInstallCtrl(const InstallNotice& notice) override;
  void OnAppInstallCtrl(const AppInstallNotice& notice) override {}

 protected:
  void RequestExit() override;

 private:
  std::mutex notice_mutex_;
};

class InstallWindow : public InstallWrapper {
 public:
  InstallWindow();
  void Exec() override;
  std::string_view Name() const override { return "InstallWindow"; }
  // Each Post* queues a copy of the record and wakes the window's message
  // loop, which handles it on the main thread.
  void PostInstallCtrl(const InstallNotice& notice) override;
  void PostAppInstallCtrl(const AppInstallNotice& notice) override;
  void PostInstallerParamsChange(const InstallerParams& params) override;
  std::optional<platform::window::Handle> GetWindowHandle() override;
  void OnInstallCtrl(const InstallNotice& notice) override;
  void OnAppInstallCtrl(const AppInstallNotice& notice) override;

  // Private window messages.
  static constexpr uint32_t kMsgInstallNotice = platform::window::kMsgUser + 1;
  // A self-updated child installer's window is up (WM_USER+20).
  static constexpr uint32_t kMsgChildInstallerReady = platform::window::kMsgUser + 20;

 protected:
  void RequestExit() override;

 private:
  // Queues a task for the main thread and wakes the loop.
  void PostTask(std::function<void()> task);
  void DrainTasks();

  std::optional<platform::window::Window> window_;
  std::mutex notice_mutex_;
  std::deque<std::function<void()>> tasks_;
  // Where notices wake the message loop; other threads read it, so it is
  // kept under notice_mutex_ and cleared before the window goes.
  std::optional<platform::window::Handle> notice_target_;
  std::atomic<bool> exit_requested_{false};
};
