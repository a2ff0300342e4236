/*
 * Ties the IPC handlers' registration to the front end's lifetime.
 */
#include "src/impl/install_notify.h"

#include "src/impl/install_ipc_handlers.h"

IInstallNotify::~IInstallNotify() {
  // False unless InitIpc completed.
  if (ipc_registered_) UnregisterInstallIpcHandlers(this);
}

void IInstallNotify::InitIpc() {
  RegisterInstallIpcHandlers(this);
  ipc_registered_ = true;
}
