#include "src/impl/install_notify.h"

#include "src/impl/install_ipc_handlers.h"

void IInstallNotify::InitIpc() { RegisterInstallIpcHandlers(this); }
