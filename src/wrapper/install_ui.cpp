#include "src/wrapper/install_ui.h"

#include <cstdio>

#include "common/base/encoding.h"
#include "common/base/named_mutex.h"
#include "common/base/process_security.h"
#include "common/base/version_util.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "platform/process/process.h"
#include "src/global_config.h"
#include "src/tool/auto_continue_install.h"
#include "src/tool/cancel_install.h"
#include "src/tool/launch_market.h"
#include "src/wrapper/box_window.h"
#include "src/wrapper/tiny_message_box.h"

namespace {

// The pages behind the start page's links (per build).
constexpr char kAgreementUrl[] = "https://rules.corvane.com/rule/preview/10052";
constexpr char kPolicyUrl[] = "https://privacy.corvane.com/document/preview/10053";
constexpr char kConfigReqUrl[] = "https://nuvarel.corvane.com/faq/368";

constexpr char16_t kProductFamily[] = u"岚舟拾贝匣";

}  // namespace

std::u16string FormatByteSize(uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  double shown = value;
  const char* unit = "KB";
  if (value >= kTB) {
    shown = value / kTB, unit = "TB";
  } else if (value >= kGB) {
    shown = value / kGB, unit = "GB";
  } else if (value >= kMB) {
    shown = value / kMB, unit = "MB";
  } else if (value < kKB) {
    unit = "B";
  } else {
    shown = value / kKB;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", shown, unit);
  return base::Utf8ToWide(text);
}

bool IsEnvCheckSupportedFor(bool engine_installed, std::u16string_view main_version) {
  return !engine_installed || base::CompareVersion(main_version, u"3.0.91.0") >= 0;
}

bool IsEnvCheckSupported() {
  const bool installed = GlobalConfig::IsEngineInstalled();
  return IsEnvCheckSupportedFor(installed, installed ? MultiInst::GetInstance().GetMainVersion() : std::u16string());
}

InstallUI::InstallUI(GroupFetch fetch) {
  InitIpc();
  const std::string& display_name = GlobalConfig::GetInstance().install_config.display_name.value_or(std::string());
  // The thread gets the shared state and the fetch, never this window.
  fetch_thread_ = std::thread(&InstallUI::FetchFeedbackInfoThread, fetch_state_,
                              fetch ? std::move(fetch) : GroupFetch(&FetchKovoGroupCfg));
  ui_display_name = display_name.empty() ? std::u16string(kProductFamily) : base::Utf8ToWide(display_name);
}

InstallUI::~InstallUI() {
  {
    std::lock_guard lock(fetch_state_->mutex);
    fetch_state_->abandoned = true;
    fetch_state_->target.reset();
  }
  fetch_state_->changed.notify_all();
  // A fetch still asking the server is waited for (its time-outs bound it).
  if (fetch_thread_.joinable()) fetch_thread_.join();
}

void InstallUI::FetchFeedbackInfoThread(std::shared_ptr<FetchState> state, GroupFetch fetch) {
  std::unique_ptr<KovoGroupCfg> result;
  {
    // A window that goes away ends the request: its destructor joins this
    // thread.
    web_client::curl::ScopedAbortCheck abort([&state] {
      std::lock_guard lock(state->mutex);
      return state->abandoned;
    });
    result = std::make_unique<KovoGroupCfg>(fetch(std::string()));
  }
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->target.has_value() || state->abandoned; });
  if (state->abandoned) return;
  // A window closed meanwhile refuses the post, which frees the record.
  state->target->Post(kWmFeedbackInfoReady, std::move(result));
}

void InstallUI::OpenFeedbackGate() {
  {
    std::lock_guard lock(exit_mutex_);
    exit_handle_ = Handle();
  }
  {
    std::lock_guard lock(fetch_state_->mutex);
    fetch_state_->target = Handle();
  }
  fetch_state_->changed.notify_all();
}

void InstallUI::InitControls() {
  main_card = FindControl("main_card");
  install_btn = Find<platform::ui::Button>("install_btn");
  close_btn = Find<platform::ui::Button>("close_btn");
  install_start_card = FindControl("install_start_card");
  authorize_option = Find<platform::ui::Option>("authorize_option");
  agreement_label = Find<platform::ui::Button>("agreement_label");
  policy_label = Find<platform::ui::Button>("policy_label");
  config_req_btn = Find<platform::ui::Button>("config_req_btn");
  installing_card = FindControl("installing_card");
  installing_precent_label = FindControl("installing_precent_label");
  installing_progress = Find<platform::ui::Progress>("installing_progress");

  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.install_config.auto_authorize.value_or(0) != 0) {
    if (authorize_option) authorize_option->SetSelected(true);
    UpdateMainButton(true);
  }
  if (GlobalConfig::IsPartiallyInstalled()) {
    if (installing_precent_label) installing_precent_label->SetText(u"50.00% 正在下载，请稍候...");
    if (installing_progress) installing_progress->SetValue(50);
  }
}

void InstallUI::LockClose(bool locked) {
  if (close_btn) {
    close_btn->SetVisible(!locked);
    close_btn->SetEnabled(!locked);
  }
  close_locked_ = locked;
  if (locked && !close_timer_started) {
    const InstallImpl* current = job();
    const size_t components = current ? current->ComponentCount() : 0;
    // A job whose list is not known yet gets the period of one component.
    const int period = kCloseTimerPerComponentMs * static_cast<int>(components == 0 ? 1 : components);
    SetTimer(close_btn, kCloseTimerId, period);
    close_timer_started = true;
  }
}

void InstallUI::Notify(const platform::ui::Notification& notification) {
  OnDuiMsgNotify(notification);
  if (notification.type == platform::ui::NotifyType::kTimer && notification.sender == close_btn &&
      notification.timer_id == kCloseTimerId && close_btn) {
    close_btn->SetVisible(true);
    close_btn->SetEnabled(true);
    close_locked_ = false;
    KillTimer(close_btn, kCloseTimerId);
  }
}

bool InstallUI::HandleCustomMessage(platform::ui::Message& message) {
  if (message.id == kWmExitOnWindowThread) {
    ExitOnWindowThread();
    return true;
  }
  if (message.id == kWmFeedbackInfoReady) {
    if (auto group = message.payload.Take<KovoGroupCfg>()) {
      kovo_group_cfg_ = std::move(*group);
      OnFeedbackInfoReady();
    }
  }
  return OnCustomMessage(message);
}

bool InstallUI::OnClose(int code) {
  (void)code;
  // The close that Exit posts passes the lock: the run is over and the
  // window must go, or the process would stay without a window.
  if (exiting_.load()) return false;
  if (close_locked_) return true;
  nuvarel_report::ReportWindowClick(current_card_.card, "close_btn");
  if (!ConfirmQuit(current_card_.card)) return true;
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (!GlobalConfig::IsEngineInstalled() && config.control_flags.Test(ControlFlags::kUninstallOnCancel)) {
    LogCallSite("on close. try do uninstall")();
    Uninstall();
  }
  if (app_install_running) {
    LogCallSite("OnClose install!!")();
    LaunchMarketInstallAppOrLaunchApp(false);
    app_install_running = false;
  }
  // The user's quit is a stop: the run's waits end with the window.
  StopRun();
  return false;
}

bool InstallUI::ConfirmQuit(std::string_view card) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const std::u16string name = config.control_flags.Test(ControlFlags::kIsShowProgress)
                                  ? base::Utf8ToWide(config.install_config.display_name.value_or(std::string()))
                                  : std::u16string(kProductFamily);
  TinyBoxRequest box;
  box.card = "quit_install_card";
  box.from_card = card;
  box.title = u"退出安装";
  box.content = u"确定要退出安装" + name + u"程序吗？";
  box.confirm_text = u"退出";
  box.cancel_text = u"取消";
  return static_cast<uint32_t>(ShowTinyBox(box)) == kMessageBoxConfirm;
}

int InstallUI::ShowTinyBox(const TinyBoxRequest& request) {
  if (request.no_parent) {
    return static_cast<int>(ShowTinyMessageBox(nullptr, request.card, request.from_card, request.title, request.content,
                                               KovoGroupCfg(), request.confirm_text, request.cancel_text));
  }
  return static_cast<int>(ShowTinyMessageBox(this, request.card, request.from_card, request.title, request.content,
                                             kovo_group_cfg_, request.confirm_text, request.cancel_text));
}

void InstallUI::OnClickOptionAuthorize() {
  // The click arrives before the option changes its state.
  const bool ticked = authorize_option ? !authorize_option->selected() : false;
  GlobalConfig::GetInstance().authorized = ticked;
  UpdateMainButton(ticked);
  nuvarel_report::ReportWindowClick("install_start_card", "authorize_option",
                                    {{"setup", ticked ? "enable" : "disable"}});
}

void InstallUI::OpenPage(std::string_view element, const std::string& url) {
  nuvarel_report::ReportWindowClick("install_start_card", element);
  int error = 0;
  // The desktop's opener gets the address as one argument; nothing waits.
  if (!platform::process::ShellOpen(url, &error)) LogCallSite("open {} failed, error {}")(url, error);
}

void InstallUI::OnClickLabelAgreement() { OpenPage("terms_label", kAgreementUrl); }
void InstallUI::OnClickLabelPolicy() { OpenPage("terms_label", kPolicyUrl); }
void InstallUI::OnClickButtonConfigReq() { OpenPage("config_req_btn", kConfigReqUrl); }

void InstallUI::StopInstallTaskOnce() {
  // One stop per process, whichever front end or thread asks first; a
  // caller arriving during the stop waits for it.
  std::call_once(InstallStopOnce(), [this] { StopInstallTask(); });
}

void InstallUI::ExitOnWindowThread() {
  // A box that waits for the user would hold the window's loop.
  box_window::CloseOpenBoxes();
  if (IsAlive()) ShowWindow(platform::ui::ShowCommand::kHide);
  nuvarel_report::ReportCardEndExposure(current_card_);
}

void InstallUI::Exit() {
  const bool on_window_thread = platform::ui::Runtime::Current() && platform::ui::Runtime::Current()->OnWindowThread();
  // Off the window thread the window is reached only through the handle it
  // published; a window made after this sees exiting_ (Exec checks it).
  platform::ui::WindowHandle handle;
  {
    std::lock_guard lock(exit_mutex_);
    exiting_.store(true);
    handle = on_window_thread ? Handle() : exit_handle_;
  }
  // The window itself is touched only on its thread; from another thread
  // the hide and the report go there ahead of the close.
  if (on_window_thread) {
    if (IsAlive()) ShowWindow(platform::ui::ShowCommand::kHide);
  } else {
    handle.Post(kWmExitOnWindowThread);
  }
  const GlobalConfig& config = GlobalConfig::GetInstance();
  RemoveContinueInstallTask(config.install_source_text, config.continue_install_count, 1);
  base::ReleaseInstallerMutex(config.install_config.channel_id.value_or(0), config.install_action, base::IsElevated());
  StopInstallTaskOnce();
  handle.Close(1);
  if (on_window_thread) nuvarel_report::ReportCardEndExposure(current_card_);
}
