// IInstallNotify: the interface through which an install job and the IPC
// handlers reach the front end that owns the job. The front ends (silent and
// windowed) implement it.
//
// Contract for callers:
// - A job uses only PostInstallCtrl, GetWindowHandle and, for a self-update,
//   StartChildHandOver and ExpectChild.
// - The Post* slots may be called from any thread and return without
//   waiting for the front end's handling; they keep no reference to the
//   caller's record. The matching On* slot handles the record on the thread
//   the front end chooses (the window thread, or the caller's thread for the
//   silent front end).
// - OnUserInstallCtrl runs on the calling (IPC) thread and reaches the job
//   through its locked control operations.
// - The job holds its front end only through a weak reference, so a job
//   never keeps the front end alive; a notice to a front end that is gone is
//   dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/window.h"
#include "src/impl/install_messages.h"
#include "src/impl/install_notice.h"

// What a self-updated child installer is given on its command line so that
// its "I am up" signal reaches this run's front end: the listener's id
// ("--parent-installer-window-handle") and a one-time token
// ("--handover-token").
struct ChildHandOver {
  uint64_t id = 0;
  std::string token;
};

class IInstallNotify {
 public:
  // Unregisters the IPC handlers that InitIpc registered for this object.
  virtual ~IInstallNotify();

  // Hands a job's notice to the front end. Notices of stages 13 and 14
  // make the front end end the run.
  virtual void PostInstallCtrl(const InstallNotice& notice) = 0;
  // Hands an app-install action that the engine's client reported.
  virtual void PostAppInstallCtrl(const AppInstallNotice& notice) = 0;
  // Hands new installer parameters; the default ignores them.
  virtual void PostInstallerParamsChange(const InstallerParams& params) { (void)params; }
  // The front end's top-level window; none when it has no window.
  virtual std::optional<platform::window::Handle> GetWindowHandle() { return std::nullopt; }
  // Starts listening for a self-updated child's signal; none when the front
  // end waits for no child (the silent run) or cannot listen. The listener
  // accepts the signal only from the pid given to ExpectChild, carrying the
  // token; a genuine one reaches the job as InstallImpl::OnChildInstallerReady.
  virtual std::optional<ChildHandOver> StartChildHandOver() { return std::nullopt; }
  virtual void ExpectChild(int32_t pid) { (void)pid; }

  // The front end's own handling of a notice.
  virtual void OnInstallCtrl(const InstallNotice& notice) = 0;
  // The front end's handling of an app-install action.
  virtual void OnAppInstallCtrl(const AppInstallNotice& notice) = 0;
  // A pause, resume or stop request from the SDK, for the front end to turn
  // into InstallImpl::Pause, InstallImpl::Resume or its own exit.
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  // The front end's handling of new parameters; the default ignores them.
  virtual void OnInstallerParamsChange(const InstallerParams& params) { (void)params; }

 protected:
  // Registers the handlers of the installer's incoming IPC messages, which
  // decode a record and hand it to one slot of this object. Each front end's
  // constructor calls it once. The handlers hold this object by plain
  // pointer: they are unregistered when it goes, and the IPC endpoint is
  // closed (its running handlers joined) before a front end is released
  // while packets may come.
  void InitIpc();

 private:
  bool ipc_registered_ = false;
};
