/*
 * Drives the install window from creation to the end of the run. Exec makes the window, lets an
 * early stop or an already installed engine end the run, and otherwise shows it and stays in the
 * modal loop until it closes. Other code reaches the window by posting heap copies of its records,
 * which OnCustomMessage hands to the matching handler, while timers and control events come in
 * through OnDuiMsgNotify. StartInstall copies the user's choices into the shared GlobalConfig
 * before the install thread starts, because the job reads them from there.
 */
#include "src/wrapper/install_window.h"

#include <cerrno>
#include <chrono>

#include "common/base/encoding.h"
#include "common/env/product_values.h"
#include "common/log/logger.h"
#include "src/global_config.h"
#include "src/impl/install_ipc_messages.h"
#include "src/impl/job_stage.h"
#include "src/report/installer_events.h"
#include "src/tool/disk_label.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/tiny_message_box.h"

namespace {

// Monotonic time, so a change of the system clock cannot distort the wait that StartInstall works
// out by subtracting start_page_time from it.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An unset option reads as 0 and so is reported as "disable".
const char* Setup(const std::optional<int32_t>& value) { return value.value_or(0) != 0 ? "enable" : "disable"; }

// The install folder's parent, without trailing separators.
std::u16string ParentFolder(std::u16string folder) {
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  // With trailing separators gone, the last one left splits off the folder's own name:
  // "D:\Games\Nuvarel\" gives "D:\Games". A path with no separator left, such as "C:" from "C:\",
  // comes back as it is.
  const size_t cut = folder.find_last_of(u"\\/");
  return cut == std::u16string::npos ? folder : folder.substr(0, cut);
}

}  // namespace

// Reads the configuration once, so the install mode and the control flags must be set before the
// window is constructed. An unset install_mode counts as 0 and leaves auto_install false.
InstallWindow::InstallWindow(GroupFetch fetch) : InstallUI(std::move(fetch)) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  auto_install = config.install_config.install_mode.value_or(0) == 1;
  progress_factor = config.control_flags.Test(ControlFlags::kIsShowProgress) ? 0.18 : 1.0;
  if (config.IsInstallingApp()) FetchAppDetail();
}

// The listener and the outer window's reader go first: their threads only
// post through the window's handle.
InstallWindow::~InstallWindow() {
  UnregisterOuterWindow();
  std::lock_guard lock(outer_mutex_);
  handover_.reset();
}

// Second half of the hand-over that Exec begins with SendReady. The job is told first, then a
// timer on main_card gives the delay, and its tick in OnDuiMsgNotify stops the run. Without
// main_card, or if the timer cannot be set, the run stops at once, as no tick would ever come to
// end it.
void InstallWindow::OnChildInstallerNotifyWindowClose() {
  LogCallSite("recieve child installer msg. delay exit")();
  // The local shared pointer keeps the job alive for the length of the call, even if the window's
  // own reference is replaced meanwhile.
  if (const std::shared_ptr<InstallImpl> current = CurrentJob()) current->OnChildInstallerReady();
  // The delay runs on the toolkit's timer rather than blocking the window.
  if (!main_card || !SetTimer(main_card, kChildExitTimerId, kChildExitDelayMs)) StopRun();
}

// Returns false only when Create fails; the reason is logged here, and Exec decides how the run
// ends.
bool InstallWindow::CreateInstallWindow() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  platform::ui::CreateOptions options;
  options.title = ui_display_name;
  // A place is taken only when both coordinates are given.
  if (config.window_left && config.window_top) {
    LogCallSite("specify window pos {} {}")(*config.window_left, *config.window_top);
    options.position = platform::ui::Point{*config.window_left, *config.window_top};
  }
  std::string error;
  if (!Create(options, &error)) {
    LogCallSite("the install window cannot be made: {}")(error);
    return false;
  }
  // The size is set before centring, so that the window is centred at its final size. A position
  // given in the configuration is left alone.
  ResizeClient(kSize);
  if (!options.position) CenterWindow();
  SetIconResource(101);
  return true;
}

void InstallWindow::Exec() {
  LogCallSite("{} runs {}")(Name(), job() ? job()->Name() : std::string_view("no job"));
  if (!CreateInstallWindow()) {
    // Nothing could be shown or asked: as a run without a display, the run ends stopped, having installed nothing.
    GlobalConfig::GetInstance().SetRunResult(kInstCancelled);
    Exit();
    return;
  }
  // A stop that arrived before the window existed (a signal during
  // start-up) found nothing to close: the run ends as stopped.
  if (exiting()) {
    RecordUnfinishedRun();
    return;
  }
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const uint32_t app_type = config.install_config.app_type.value_or(0);
  // Only the wording changes here: for these app types the verb shown becomes "run" instead of the
  // default.
  if (config.install_ui == 1 && (app_type == 2 || app_type == 3)) install_verb = u"运行";
  // With no app to install and the engine complete there is nothing to ask, so the run launches
  // and leaves before the outer window is registered or anything is shown.
  if (!config.IsInstallingApp() && GlobalConfig::IsEngineInstalled() && GlobalConfig::IsFullyInstalled()) {
    LogCallSite("nuvarel already install")();
    LaunchAndExit();
    return;
  }
  // From here a second installer can find and raise this one.
  RegisterOuterWindow();
  ShowStartUI();
  LogCallSite("disable self update {} parent installer window handle {}")(config.disable_self_update,
                                                                          config.parent_installer_window_handle);
  if (config.disable_self_update && config.parent_installer_window_handle != 0) {
    // Cleared first so that the error logged after a failed send does not come from some earlier
    // call.
    errno = 0;
    const bool sent = child_handover::SendReady(config.parent_installer_window_handle, config.handover_token);
    LogCallSite("do send msg. result {} error {}")(sent ? 1 : 0, sent ? 0 : errno);
  }
  ShowWindow(platform::ui::ShowCommand::kShow);
  BringToFront();
  // Blocks until the window closes. The outer window is withdrawn straight after, so a second
  // installer no longer finds a window that has gone.
  ShowModal();
  UnregisterOuterWindow();
}

// Looks up the skin's controls and fills them from the configuration. A control may be missing
// from the skin, so each pointer is tested before use, here and in the later handlers.
void InstallWindow::InitWindow() {
  InitControls();
  mini_btn = FindControl("mini_btn");
  app_label = FindControl("app_label");
  app_install_name_label = FindControl("app_install_name_label");
  install_path_edit = Find<platform::ui::Edit>("install_path_edit");
  left_space_label = FindControl("left_space_label");
  space_info_layout = FindControl("space_info_layout");
  expand_btn = Find<platform::ui::Button>("expand_btn");
  start_menu_option = Find<platform::ui::Option>("start_menu_option");
  desktop_link_option = Find<platform::ui::Option>("desktop_link_option");
  auto_start_option = Find<platform::ui::Option>("auto_start_option");
  for (const char* tag : {"title_tag_label", "main_logo_tag_label"}) {
    if (auto* label = FindControl(tag)) label->SetVisible(false);
  }
  if (mini_btn) mini_btn->SetPadding({340, 16, 0, 0});

  GlobalConfig& config = GlobalConfig::GetInstance();
  install_directory = config.install_directory;
  if (install_path_edit) install_path_edit->SetText(install_directory);
  // An option with no value in the configuration starts unselected, as for the two below.
  if (start_menu_option) start_menu_option->SetSelected(config.install_config.create_start_menu_link.value_or(0) != 0);
  if (desktop_link_option) desktop_link_option->SetSelected(config.install_config.create_desktop_link.value_or(0) != 0);
  if (auto_start_option) auto_start_option->SetSelected(config.install_config.auto_start_market.value_or(0) != 0);
  // The requirements link is kept only for app type 1. For other types, an unset one included, it
  // is hidden and the expand button gets new padding.
  if (config.install_config.app_type.value_or(0) != 1) {
    if (config_req_btn) config_req_btn->SetVisible(false);
    if (expand_btn) expand_btn->SetPadding({262, 4, 8, 0});
  }
  InitStartPage();
  {
    // The flag is set only after the controls and the start page are ready, and under the mutex,
    // so a thread waiting on gate_changed_ can neither miss the change nor see a half-filled
    // window. The lock is dropped before notifying, so that a woken thread need not wait for it
    // again.
    std::lock_guard lock(gate_mutex_);
    init_window_done_ = true;
  }
  gate_changed_.notify_all();
  OpenFeedbackGate();
}

bool InstallWindow::init_window_done() {
  std::lock_guard lock(gate_mutex_);
  return init_window_done_;
}

// The notice is copied to the heap and the message owns the copy, so the caller's record may go as
// soon as this returns. The result is 1 when the post was accepted and 0 when it was not, as for
// the two methods below.
int InstallWindow::PostInstallCtrlRecord(const InstallNotice& notice) {
  return Handle().Post(kWmInstallCtrl, std::make_unique<InstallNotice>(notice)) ? 1 : 0;
}

int InstallWindow::PostAppInstallCtrlRecord(const AppInstallNotice& notice) {
  return Handle().Post(kWmAppInstallCtrl, std::make_unique<AppInstallNotice>(notice)) ? 1 : 0;
}

int InstallWindow::PostInstallerParamsChangeRecord(const InstallerParams& params) {
  return Handle().Post(kWmInstallerParamsChange, std::make_unique<InstallerParams>(params)) ? 1 : 0;
}

// Returns true for every id listed, even when the payload is absent or of another type; such a
// message is dropped quietly. Get lends the record for the call, while Take moves it out for
// handlers that keep the data.
bool InstallWindow::OnCustomMessage(platform::ui::Message& message) {
  switch (message.id) {
    case kWmInstallCtrl:
      if (auto* notice = message.payload.Get<InstallNotice>()) OnInstallCtrl(*notice);
      return true;
    case kWmAppInstallCtrl:
      if (auto* notice = message.payload.Get<AppInstallNotice>()) OnAppInstallCtrl(*notice);
      return true;
    case kWmFeedbackInfoReady:
      return true;  // the record was applied by the base; nothing on screen changes
    case kWmChildInstallerNotifyWindowClose:
      OnChildInstallerNotifyWindowClose();
      return true;
    case kWmInstallerParamsChange:
      if (auto* params = message.payload.Get<InstallerParams>()) OnInstallerParamsChange(*params);
      return true;
    case kWmAppInfoReady:
      if (auto text = message.payload.Take<std::string>()) OnAppInfoReady(std::move(*text));
      return true;
    case kWmCarouselDownloaded:
      if (auto images = message.payload.Take<std::vector<CarouselImage>>()) OnCarouselDownloaded(std::move(*images));
      return true;
    case kWmClientExited:
      OnClientExited();
      return true;
    default:
      return false;
  }
}

// Visibility is applied first and then decides the rest. With show true the window becomes visible
// and the app id and command are ignored; with show false it is hidden and both are taken. Without
// show, the present state decides.
void InstallWindow::OnInstallerParamsChange(const InstallerParams& params) {
  LogCallSite("OnInstallerParamsChange, appid:{} show:{}")(params.app_id, params.show.value_or(false));
  if (params.show) ShowWindow(*params.show ? platform::ui::ShowCommand::kShowNormal : platform::ui::ShowCommand::kHide);
  // A visible window takes no new app or command.
  if (IsVisible()) return;
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (!params.app_id.empty()) {
    config.install_config.app_id = params.app_id;
    StartAppInfoRequest();
    FetchAppDetail();
    // value_or returns a copy, and the reference keeps it alive to the end of this block. An empty
    // name leaves the label's text as it was.
    const std::string& name = config.install_config.display_name.value_or(std::string());
    if (!name.empty() && app_install_name_label) app_install_name_label->SetText(base::Utf8ToWide(name));
    if (app_label) app_label->SetBkImage(app_logo_path.empty() ? "img/sdk_wuk.png" : base::WideToUtf8(app_logo_path));
  }
  if (!params.pseudo_protocol.empty()) {
    // Only the client's own commands are handed to it at the end.
    if (IsAcceptedPseudoProtocol(params.pseudo_protocol)) {
      config.install_config.client_pseudo_protocol = params.pseudo_protocol;
    } else {
      LogCallSite("pseudo_protocol refused: {}")(params.pseudo_protocol);
    }
  }
}

// Timer events are handled first and end there, since they are told apart by id. Everything else
// is matched on the sender's name, with the start page asked before the names listed here.
void InstallWindow::OnDuiMsgNotify(const platform::ui::Notification& n) {
  if (n.type == platform::ui::NotifyType::kTimer) {
    // Timers 1 and 2 act by id, whatever control raised them.
    if (n.timer_id == kCarouselTimerId) ShowCarouselImage(carousel_index + 1);
    if (n.timer_id == kDiskSpaceTimerId) RefreshDiskSpace();
    if (n.timer_id == kChildExitTimerId && n.sender == main_card) {
      // Killed before the stop, so the timer acts once and cannot tick again while the run is
      // ending.
      KillTimer(main_card, kChildExitTimerId);
      // The newer installer takes over: this run stops.
      StopRun();
    }
    return;
  }
  if (!n.sender) return;
  const std::string& name = n.sender->name();
  if (OnStartPageClick(name)) return;
  if (name == "close_btn") {
    Close(1);
  } else if (name == "mini_btn") {
    nuvarel_report::ReportWindowClick(current_card_.card, "mini_btn");
    ShowWindow(platform::ui::ShowCommand::kMinimize);
  } else if (name == "install_btn") {
    // Disabled before the install starts, so that a second press cannot enter StartInstall again.
    if (install_btn) install_btn->SetEnabled(false);
    StartInstall();
  } else if (name == "agreement_label") {
    OnClickLabelAgreement();
  } else if (name == "policy_label") {
    OnClickLabelPolicy();
  } else if (name == "config_req_btn") {
    OnClickButtonConfigReq();
  } else if (name == "authorize_option") {
    OnClickOptionAuthorize();
  } else if (name == "feedback_icon" || name == "feedback_label") {
    OnClickFeedback(name);
  } else if (name.starts_with("carousel_") && name.size() == 14 && name[9] >= '0' && name[9] <= '3') {
    // "carousel_" is nine characters long, so index 9 holds the digit: '2' selects image 2. The
    // checks on length and range keep other names and digits above 3 out.
    ShowCarouselImage(static_cast<unsigned>(name[9] - '0'));
  }
}

void InstallWindow::OnClickFeedback(std::string_view element) {
  // The box reports its own card; the click is the progress page's.
  ShowFeedbackBox();
  nuvarel_report::ReportWindowClick("installing_card", element);
}

uint32_t InstallWindow::ShowFeedbackBox() { return ShowFeedbackTipBox(this, current_card_.card, kovo_group_cfg_); }

// The disk is looked up from the install folder as it stands now, so StartInstall calls this after
// storing the user's path. An empty root is never reported as the selected disk, even if no disk
// was selected and both strings are empty.
void InstallWindow::ReportInstallDisk(const GlobalConfig& config) {
  const base::DiskInfo disk =
      disk_label::GetDirectoryDiskInfo(config.install_directory, config.disk_info_list, config.disk_space_required);
  nuvarel_report::ReportInstallToDisk(base::WideToUtf8(disk.root), disk.ssd, disk.enough,
                                      !disk.root.empty() && disk.root == config.selected_disk_root,
                                      config.install_config.app_id.value_or(std::string()), std::to_string(disk.total));
}

// With a job, the choices are stored, the thread is started and the start is reported. Without
// one, no thread runs and the window is only taken through the Installing and Complete notices.
void InstallWindow::StartInstall() {
  SwitchCard("installing_card", auto_install);
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (job()) {
    // The job reads the user's folder and options: they are in the
    // configuration before its thread starts.
    if (install_path_edit) config.install_directory = install_path_edit->text();
    // The data folder lies beside the install folder, not in it: "D:\Games\Nuvarel" gives
    // "D:\Games\NuvarelData" and "D:\Games\NuvarelData\Component". Both follow from
    // install_directory, so they are set after the edit's text is read.
    config.data_directory = ParentFolder(config.install_directory) + u"\\NuvarelData";
    config.component_directory = config.data_directory + u"\\Component";
    config.folders_from_window = install_path_edit != nullptr;
    if (desktop_link_option) config.install_config.create_desktop_link = desktop_link_option->selected() ? 1 : 0;
    if (start_menu_option) config.install_config.create_start_menu_link = start_menu_option->selected() ? 1 : 0;
    if (auto_start_option) config.install_config.auto_start_market = auto_start_option->selected() ? 1 : 0;
    if (config.install_ui == 1) {
      const auto handle = GetWindowHandle();
      SendInstallerState("start_install", config.sdk_product,
                         handle ? std::optional<int32_t>(handle->pid) : std::nullopt);
    }
    // Keeps the install thread to one per window; a repeated call would still send the reports
    // below.
    if (!install_started_) {
      install_started_ = true;
      StartInstallThread();
    }
    nuvarel_report::ReportWindowClick(
        "install_start_card", "install_btn",
        {{"setup_create_start_menu_link", Setup(config.install_config.create_start_menu_link)},
         {"setup_create_desktop_link", Setup(config.install_config.create_desktop_link)},
         {"setup_auto_start_market", Setup(config.install_config.auto_start_market)}});
    // Nanoseconds to milliseconds: a wait of 2500000000 becomes 2500. A start_page_time of 0 means
    // no time was recorded and reports 0 rather than the whole clock value.
    const int64_t waited_ms = start_page_time ? (SteadyNowNs() - start_page_time) / 1000000 : 0;
    nuvarel_report::ReportInstallerStage(4, false, 0, static_cast<int32_t>(waited_ms), 0);
    ReportInstallDisk(config);
    return;
  }
  // The box only informs: its answer is not read, and Exit follows whichever way it is closed.
  if (GlobalConfig::IsEngineInstalled() && GetClientType() == 1) {
    TinyBoxRequest box;
    box.card = "lite_version_refuse_card";
    box.from_card = current_card_.card;
    box.title = u"环境检测不支持";
    box.content = u"当前设备无法运行软件，期待您再次回来";
    box.confirm_text = u"取消安装";
    ShowTinyBox(box);
    Exit();
  }
  PostInstallCtrl(InstallNotice(InstallStage::Installing));
  PostInstallCtrl(InstallNotice(InstallStage::Complete));
}
