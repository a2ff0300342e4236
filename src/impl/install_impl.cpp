#include "src/impl/install_impl.h"

#include <mutex>

#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "src/wrapper/install_wrapper.h"

InstallImpl::InstallImpl(std::weak_ptr<InstallWrapper> wrapper) : wrapper_(std::move(wrapper)) {}

InstallImpl::~InstallImpl() = default;

void InstallImpl::Notify(const InstallNotice& notice) const {
  if (auto wrapper = wrapper_.lock()) wrapper->PostInstallCtrl(notice);
}

Install::Install(std::weak_ptr<InstallWrapper> wrapper) : InstallImpl(std::move(wrapper)) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { web_client::curl::GlobalInit(); });
}

void Install::Main() {
  Notify({InstallStage::Start});
  // The download and install stages come with the install engine; until
  // then the job stops after its start and stores no result code.
  LogCallSite("install job started; download and install stages are not part of this build")();
}

Reinstall::Reinstall(std::weak_ptr<InstallWrapper> wrapper) : InstallImpl(std::move(wrapper)) {}

void Reinstall::Main() {
  Notify({InstallStage::Start});
  LogCallSite("repair job started; the repair stages are not part of this build")();
}
