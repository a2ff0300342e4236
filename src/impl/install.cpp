#include "src/impl/install.h"

#include <mutex>

#include "common/log/logger.h"
#include "common/web_client/curl.h"

Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { web_client::curl::GlobalInit(); });
}

InstErrorCode Install::Main() {
  NotifyStart();
  LogCallSite("install job started; download and install stages are not part of this build")();
  return kInstSuccess;
}

void Install::Stop() { SetControlState(ControlState::kStopped); }

void Install::Pause() { SetControlState(ControlState::kPaused); }

void Install::Resume() { SetControlState(ControlState::kRunning); }

bool Install::RequestComponentInfo() { return !components_.empty(); }
