#include "src/win_main.h"

#include <memory>
#include <string>

#include "common/log/logger.h"
#include "common/sqlite/sqlite_database.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/ui/ui_window.h"
#include "src/boot/initialize.h"
#include "src/boot/stop_signals.h"
#include "src/global_config.h"
#include "src/impl/inst_error_code.h"
#include "src/impl/install.h"
#include "src/impl/installer_app_state.h"
#include "src/impl/reinstall.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/install_wrapper.h"

namespace {

// Whether the run has an install job (the choice below, without its log).
bool HasJob(const GlobalConfig& config) {
  if (!config.IsEngineInstalled()) return true;
  return !config.IsFullyInstalled() && !config.control_flags.is_relate_engine();
}

// Whether a windowed run would go its whole way without the user: the start
// page is skipped (install mode 1, a resumed continue-install task), the
// caller asked for no window (mode 2, which shows one only to repair an
// engine), or nothing is installed (the client is only started).
bool RunsWithoutUser(const GlobalConfig& config) {
  const int32_t mode = config.install_config.install_mode.value_or(0);
  return mode == 1 || mode == 2 || config.continue_install_count >= 1 || !HasJob(config);
}

}  // namespace

int WinMain(platform::resources::ModuleHandle instance, const RunBounds& bounds) {
  // From the start, so that a signal during start-up is not lost: the run
  // stops as soon as there is a front end to stop it. Once the run is over,
  // a signal until the exit is ignored: the run's exit code stands.
  auto signals = std::make_unique<boot::StopSignals>(boot::StopSignals::AtEnd::kIgnore);
  GlobalConfig::GetInstance().app_info_fallback_wait = bounds.app_info_fallback_wait;
  GlobalConfig::GetInstance().download_floor_window = bounds.download_floor_window;
  if (!boot::Initialize(instance)) {
    boot::Uninitialize(bounds.install_thread_wait);
    // 0 when another installer runs; the run's own code when it cannot start.
    return GlobalConfig::GetInstance().exit_code();
  }

  SaveSvid(FarselClient::FarselDeviceId());
  boot::StartEnvStatusReport("NuvarelInstaller.exe");

  auto& config = GlobalConfig::GetInstance();
  // An earlier run killed between the engine's commit and its last state
  // left the row of its package at "paused"; peers read that row. A row
  // that cannot be stored ends the run as a store that cannot be used at
  // start does: saying nothing would leave the row wrong for good. A
  // database another program holds past the wait ends it so too, named as
  // held (RefuseStore), not as unusable.
  if (!HasJob(config)) {
    DbFailure failure;
    switch (SettleInstalledAppState(config.engine_type, config.install_action == 1, config.sdk_product,
                                    config.install_config.app_id.value_or(std::string()), config.ad_recommend_id,
                                    &failure)) {
      case SettledAppState::kLeftAlone:
        break;
      case SettledAppState::kStored:
        LogCallSite("install state of an installed engine set to Installed")();
        break;
      case SettledAppState::kNotStored:
        LogCallSite("install state of an installed engine could not be set to Installed: {}")(failure.why);
        boot::RefuseStore("database", platform::fs::ToHostPath(GetInstallStatesDbPath()).value_or(""), failure.why,
                          failure.system_error);
        boot::Uninitialize(bounds.install_thread_wait);
        return config.exit_code();
    }
  }
  // The window thread's runtime lives until the front end is gone.
  std::unique_ptr<platform::ui::Runtime> runtime;
  std::shared_ptr<InstallWrapper> front_end;
  if (config.IsSilentMode() && !config.IsPartiallyInstalled()) {
    LogCallSite("Installed with silent mode")();
    front_end = std::make_shared<InstallSilent>();
  } else {
    std::string error;
    runtime = platform::ui::CreateGtkRuntime(&error);
    if (runtime) {
      front_end = std::make_shared<InstallWindow>();
    } else if (RunsWithoutUser(config)) {
      // Nobody could answer a window: the run goes on as a silent one.
      LogCallSite("no display ({}): the install window cannot be shown; the run goes on without a window")(error);
      front_end = std::make_shared<InstallSilent>();
    } else {
      // The start page asks for the user's consent, and nobody can give it.
      LogCallSite("no display ({}): the start page cannot be shown; nothing is installed")(error);
      config.SetRunResult(kInstCancelled);
      boot::Uninitialize(bounds.install_thread_wait);
      return config.exit_code();
    }
  }

  std::shared_ptr<InstallImpl> job;
  if (!config.IsEngineInstalled()) {
    LogCallSite("not install wuk")();
    job = std::make_shared<Install>(front_end, bounds.handover_wait, bounds.installing_flag_wait,
                                    Install::kEarlierSetupWait, bounds.silent_handover_wait);
  } else if (config.IsFullyInstalled()) {
    LogCallSite("already install fully wuk. no actual install")();
  } else if (config.control_flags.is_relate_engine()) {
    LogCallSite("alreay install engine. target is engine. no actual install")();
  } else {
    job = std::make_shared<Reinstall>(front_end);
  }
  front_end->SetJob(std::move(job));
  // A signal stops the run as a stop by the user does, and a run it stops
  // before it has finished ends as stopped wherever it was (the start page
  // included, where the user's own quit ends the run with 0).
  signals->OnStop([weak = std::weak_ptr<InstallWrapper>(front_end)](int) {
    RecordUnfinishedRun();
    if (const auto self = weak.lock()) self->StopRun();
  });

  front_end->Exec();
  // The run is over: a signal from now on changes nothing in its shutdown.
  signals->OnStop(nullptr);

  boot::Uninitialize(bounds.install_thread_wait);
  const int exit_code = config.exit_code();
  // The watcher ends before the front end goes: the front end is destroyed
  // on this thread only.
  signals.reset();
  // The window goes before its runtime.
  front_end.reset();
  runtime.reset();
  return exit_code;
}
