// The install window's handling of the job's stage notices and the client's
// app-install actions (each applied from its plan, install_notice_plan.h),
// the environment-check result, the completion of an install and the
// hand-over to the client, and the client-exit watcher.
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/base/process_util.h"
#include "common/env/mark_flag.h"
#include "common/env/settings_switch.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "src/global_config.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/cancel_install.h"
#include "src/tool/installer_state.h"
#include "src/tool/launch_market.h"
#include "src/wrapper/install_complete.h"
#include "src/wrapper/install_window.h"

namespace {

constexpr char16_t kClientProcess[] = u"NuvarelStore.exe";
constexpr std::string_view kNoneCard = "none_card";
constexpr std::string_view kInstallCompleteCard = "install_complete_card";

// What the environment-check watcher notifies: it posts the notice to the
// window's thread through the handle alone, so the watcher's thread never
// touches the window object (which may be in its destruction).
class HandlePoster : public IInstallNotify {
 public:
  explicit HandlePoster(platform::ui::WindowHandle window) : window_(std::move(window)) {}
  void PostInstallCtrl(const InstallNotice& notice) override {
    window_.Post(kWmInstallCtrl, std::make_unique<InstallNotice>(notice));
  }
  void PostAppInstallCtrl(const AppInstallNotice& notice) override {
    window_.Post(kWmAppInstallCtrl, std::make_unique<AppInstallNotice>(notice));
  }
  void OnInstallCtrl(const InstallNotice&) override {}
  void OnAppInstallCtrl(const AppInstallNotice&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

 private:
  platform::ui::WindowHandle window_;
};

}  // namespace

NoticePlanInput InstallWindow::NoticeInput() const {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  NoticePlanInput in;
  in.progress_factor = progress_factor;
  in.install_verb = install_verb;
  in.display_name = ui_display_name;
  in.app_install_running = app_install_running;
  in.install_ui = config.install_ui;
  in.exit_code = config.exit_code();
  in.app_id = config.install_config.app_id.value_or(std::string());
  in.app_type = static_cast<int32_t>(config.install_config.app_type.value_or(0));
  in.sdk_product = config.sdk_product;
  in.engine_installed_at_start = GlobalConfig::IsEngineInstalled();
  in.roll_back_flag = config.control_flags.uninstall_on_cancel();
  return in;
}

void InstallWindow::ApplyNoticePlan(const NoticePlan& plan, std::source_location where) {
  if (plan.lock_close) LockClose(*plan.lock_close);
  if (plan.label && installing_precent_label) {
    installing_precent_label->SetText(*plan.label);
    if (plan.label_failure) installing_precent_label->SetTextColor(kFailureTextColor);
  }
  if (plan.bar && installing_progress) installing_progress->SetValue(*plan.bar);
  if (plan.app_install_running) app_install_running = *plan.app_install_running;
  for (const std::string& line : plan.log_lines) LogCallSite("{}", where)(line);
  if (plan.sdk_end_install) {
    const GlobalConfig& config = GlobalConfig::GetInstance();
    SendInstallerState("end_install", config.sdk_product, std::nullopt);
    MarkFlag(kSdkInstallMark).Set();
    CreateLinks();
  }
  // Once the run is exiting (the user's quit, a stop) its boxes are closed
  // and its window hidden: a box now would wait for an answer nobody gives.
  // The rest of the plan (a roll-back among it) still runs.
  if (plan.box && exiting()) {
    LogCallSite("box {} not shown: the run is exiting", where)(plan.box->card);
  } else if (plan.box) {
    TinyBoxRequest box;
    box.card = plan.box->card;
    box.from_card = plan.box->own_parent ? current_card_.card : kNoneCard;
    box.title = plan.box->title;
    box.content = plan.box->content;
    box.confirm_text = plan.box->confirm_text;
    box.no_parent = !plan.box->own_parent;
    // Only a confirm button: the answer changes nothing.
    ShowTinyBox(box);
  }
  if (plan.uninstall) Uninstall();
  switch (plan.follow_up) {
    case NoticeFollowUp::kNone:
      break;
    case NoticeFollowUp::kInstallComplete:
      InstallComplete();
      break;
    case NoticeFollowUp::kStartApp:
      LaunchMarketInstallAppOrLaunchApp(false);
      StartClientExitWatcher();
      break;
    case NoticeFollowUp::kExit:
      Exit();
      break;
    case NoticeFollowUp::kLaunchAndExit:
      LaunchAndExit();
      break;
    case NoticeFollowUp::kCloseWithCode1:
      Close(1);
      break;
  }
}

void InstallWindow::OnInstallCtrl(const InstallNotice& notice) {
  if (notice.stage == InstallStage::EnvironmentCheckTimeout || notice.stage == InstallStage::EnvironmentCheckFailed) {
    OnCheckEnvironmentFailed(notice);
    return;
  }
  const NoticePlan plan = PlanInstallNotice(notice, NoticeInput());
  if (plan.env_check_result && HandleCheckEnvironmentResult(static_cast<int32_t>(notice.stage))) return;
  ApplyNoticePlan(plan);
}

void InstallWindow::OnAppInstallCtrl(const AppInstallNotice& notice) {
  ApplyNoticePlan(PlanAppInstallNotice(notice, NoticeInput()));
}

bool InstallWindow::HandleCheckEnvironmentResult(int32_t stage) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const bool required = config.control_flags.is_request_envtest();
  LogCallSite("[check env] result {} is_already_handled {} is_required_check_env {}")(stage, env_check_result_handled,
                                                                                      required);
  if (!required || env_check_result_handled) {
    LogCallSite("discard check environment result")();
    return true;
  }
  RemoveContinueInstallTask(config.install_source_text, config.continue_install_count, 0);
  env_check_result_handled = true;
  if (env_check_watcher_) {
    // Waits at most for a state query under way (its 1 s time-out).
    env_check_watcher_.reset();
    LogCallSite("check environment thread stoped")();
  }
  return false;
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallNotice& notice) {
  if (HandleCheckEnvironmentResult(static_cast<int32_t>(notice.stage))) return;
  ApplyNoticePlan(PlanInstallNotice(notice, NoticeInput()));
}

void InstallWindow::InstallComplete() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.install_ui == 1) {
    SendInstallerState("end_install", config.sdk_product, std::nullopt);
    MarkFlag(kSdkInstallMark).Set();
  }
  CreateLinks();
  if (!config.IsInstallingApp() || !config.control_flags.is_show_progress()) {
    LaunchAndExit();
    return;
  }
  const bool supported = IsEnvCheckSupported();
  const bool requested = config.control_flags.is_request_envtest();
  if (supported && requested) {
    LogCallSite("check env require")();
    if (config.continue_install_count < 3) {
      LogCallSite("is ok to auto continue install")();
      const bool engine_was_installed = GlobalConfig::IsEngineInstalled();
      if ((engine_was_installed && base::GetAppStoreAutoStartSwitch() != 1) ||
          (!engine_was_installed && config.install_config.auto_start_market.value_or(0) == 0)) {
        LogCallSite("set nuvarel installer auto start")();
        SetInstallerAutoStart();
      }
      ContinueInstallTask task;
      task.count = config.continue_install_count + 1;
      task.installer_param = nlohmann::json(config.install_config).dump();
      task.display_name = config.install_config.display_name.value_or(std::string());
      task.timestamp = static_cast<uint32_t>(std::time(nullptr));
      SaveContinueInstallTaskInfo(task);
    }
    // A previous watcher is stopped and joined before the new one starts.
    env_check_watcher_.reset();
    if (!env_check_poster_) env_check_poster_ = std::make_unique<HandlePoster>(Handle());
    env_check_watcher_ =
        std::make_unique<EnvCheckWatcher>(base::GetProcessIdByName(kClientProcess) != 0, env_check_poster_.get());
    // The window stays; the check's result comes back as a notice.
    LaunchMarketEx(BuildOpenDeviceCheckCommand(), true);
    return;
  }
  LogCallSite("not do env check. is_support:{} config:{}")(supported, requested);
  if (LaunchMarketInstallAppOrLaunchApp(requested)) {
    StartClientExitWatcher();
    return;
  }
  LogCallSite("LaunchMarketInstallAppOrLaunchApp fail!!")();
  config.SetRunResult(kInstClientLaunch);
  ErrorEvent error;
  error.error_code = 105;
  nuvarel_report::ReportError(error);
  PostInstallCtrl(InstallNotice(InstallStage::Error));
}

void InstallWindow::LaunchAndExit() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.install_config.pullup_type.value_or(1) != 0 && !config.client_launched) LaunchProtocol();
  Exit();
}

void InstallWindow::StartClientExitWatcher() {
  // Assigning stops and joins a watcher already running.
  client_exit_watcher_ = std::jthread(&InstallWindow::WaitForClientExit, std::ref(*client_watch_clock), Handle());
}

void InstallWindow::WaitForClientExit(std::stop_token stop, base::StopClock& clock, platform::ui::WindowHandle window) {
  if (!clock.SleepUntil(clock.NowNs() + kClientWatchPeriodNs, stop)) return;
  do {
    if (!clock.SleepUntil(clock.NowNs() + kClientWatchPeriodNs, stop)) return;
    // No client, or no snapshot to tell: the client counts as gone.
  } while (base::GetProcessIdByName(kClientProcess) != 0);
  // The card switch is the window thread's; a window already gone refuses it.
  window.Post(kWmClientExited);
}

void InstallWindow::OnClientExited() { SwitchCard(kInstallCompleteCard, false); }
