#include "src/impl/reinstall.h"

#include "common/log/logger.h"

Reinstall::Reinstall(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  LogCallSite("repair job started; the repair stages are not part of this build")();
  return kInstSuccess;
}
