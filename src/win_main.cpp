#include "src/win_main.h"

#include <memory>

#include "common/log/logger.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "src/boot/initialize.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/reinstall.h"
#include "src/wrapper/install_wrapper.h"

int WinMain(platform::resources::ModuleHandle instance) {
  if (!boot::Initialize(instance)) {
    boot::Uninitialize();
    return 0;
  }

  SaveSvid(FarselClient::FarselDeviceId());
  boot::StartEnvStatusReport("NuvarelInstaller.exe");

  auto& config = GlobalConfig::GetInstance();
  std::shared_ptr<InstallWrapper> front_end;
  if (config.IsSilentMode() && !config.IsPartiallyInstalled()) {
    LogCallSite("Installed with silent mode")();
    front_end = std::make_shared<InstallSilent>();
  } else {
    front_end = std::make_shared<InstallWindow>();
  }

  std::shared_ptr<InstallImpl> job;
  if (!config.IsEngineInstalled()) {
    LogCallSite("not install wuk")();
    job = std::make_shared<Install>(front_end);
  } else if (config.IsFullyInstalled()) {
    LogCallSite("already install fully wuk. no actual install")();
  } else if (config.control_flags.is_relate_engine()) {
    LogCallSite("alreay install engine. target is engine. no actual install")();
  } else {
    job = std::make_shared<Reinstall>(front_end);
  }
  front_end->SetJob(std::move(job));

  front_end->Exec();

  boot::Uninitialize();
  const int exit_code = config.exit_code;
  front_end.reset();
  return exit_code;
}
