// The install window's start page and its cards: showing the start page (or
// skipping it), the switches between the cards, the install button, the
// option clicks, the install folder with its disk space and kind, the brand
// hint, the app's name and logo, and the carousel of the installing card.
// The rules themselves are in start_page_rules, disk_label,
// install_path_choice and carousel; this file applies them to the window.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/base/encoding.h"
#include "common/base/system_info.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "platform/files/winpath.h"
#include "src/boot/stop_signals.h"
#include "src/global_config.h"
#include "src/impl/installer_update.h"
#include "src/impl/job_base.h"
#include "src/report/installer_events.h"
#include "src/tool/app_info_fetcher.h"
#include "src/tool/carousel.h"
#include "src/tool/disk_label.h"
#include "src/tool/install_path_choice.h"
#include "src/wrapper/install_complete.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/start_page_rules.h"

namespace {

const char* Setup(bool on) { return on ? "enable" : "disable"; }

// The catalogue's own constant for a window state: the current card keeps
// a view of it for the window's life. Nullopt for any other name.
std::optional<std::string_view> WindowState(std::string_view card) {
  for (const std::string_view state : {start_page::kInstallStartCard, start_page::kCustomInstallCard,
                                       start_page::kInstallingCard, start_page::kInstallCompleteCard}) {
    if (card == state) return state;
  }
  return std::nullopt;
}

// A name the skin does not have is skipped, so callers need no check of their own.
void SetVisible(platform::ui::Window& window, std::string_view name, bool visible) {
  if (auto* control = window.FindControl(name)) control->SetVisible(visible);
}

}  // namespace

// ---------------------------------------------------------------- start page

void InstallWindow::ShowStartUI() {
  LogCallSite("show start ui")();
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Set before anything below, because UpdateMainButton looks at the current card to decide
  // whether the install button may change.
  current_card_ = {start_page::kInstallStartCard, auto_install};
  nuvarel_report::ReportInstallStartCardExposure(true, auto_install);
  nuvarel_report::ReportPageIn(start_page::kInstallStartCard);
  if (config_req_btn && config_req_btn->visible()) {
    LogCallSite("show config_req_btn")();
    nuvarel_report::Params params{{"legacy", "0"}};
    nuvarel_report::ReportExposure(true, start_page::kInstallStartCard, "config_req_btn", params);
  }
  start_page_time = InstallImpl::SteadyNowNs();
  if (config.use_outer_resource && config.IsInstallingApp()) {
    // GetInstallerResDir refuses an app id that is no package name.
    const auto icon = GetInstallerResDir(config.install_config.app_id.value_or(std::string()), "app.ico");
    if (icon && SetIconFile(*icon)) {
      LogCallSite("try set outer icon")();
    } else {
      LogCallSite("try load outer icon failed")();
    }
  }
  // A missing install mode counts as 0. When the page is skipped, the logo, the install button and
  // the visibility of the cards are left as they are, and the install begins from here.
  if (start_page::SkipsStartPage(config.install_config.install_mode.value_or(0), config.continue_install_count)) {
    StartInstall();
    return;
  }
  ShowLogo();
  if (GlobalConfig::IsEngineInstalled()) {
    // No custom install over an installed engine.
    SetVisible(*this, "expand_label", false);
    // The label and the button both lead to OnClickExpand, so hiding just one would leave a way to
    // the custom card.
    if (expand_btn) expand_btn->SetVisible(false);
  }
  // Uses the enough_space_ that the last ShowLeftSpace left behind; nothing is measured here.
  RefreshMainButton();
  if (install_start_card) install_start_card->SetVisible(true);
  SetVisible(*this, start_page::kCustomInstallCard, false);
}

// Shows one of two logo cards and hides the other. The app's card takes its name from
// ui_display_name, which FetchAppDetail fills, so a name fetched later appears only when this runs
// again.
void InstallWindow::ShowLogo() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  if (!config.IsInstallingApp()) {
    SetVisible(*this, "main_logo_card", true);
    SetVisible(*this, "app_logo_card", false);
    return;
  }
  SetVisible(*this, "main_logo_card", false);
  SetVisible(*this, "app_logo_card", true);
  if (app_install_name_label) app_install_name_label->SetText(ui_display_name);
  const int32_t app_type = config.install_config.app_type.value_or(0);
  LogCallSite("app type {}")(app_type);
  if (auto* title = FindControl("app_install_title_label")) {
    title->SetText(base::Utf8ToWide(start_page::StartPageTitle(app_type)));
  }
  auto* tips = FindControl("app_install_tips_label");
  if (!tips) return;
  const std::string text =
      start_page::StartPageTips(app_type, base::WideToUtf8(ui_display_name), config.control_flags.is_relate_engine());
  tips->SetText(base::Utf8ToWide(text));
  // An empty text does not hide the label; it only leaves its visibility as it was.
  if (!text.empty()) tips->SetVisible(true);
}

// ---------------------------------------------------------------- cards

void InstallWindow::SwitchCard(std::string_view to, bool legacy) {
  // An unknown name ends the switch before anything has changed. From here on the constant in
  // target is used, since it is what current_card_ keeps after the argument is gone.
  const std::optional<std::string_view> target = WindowState(to);
  if (!target) {
    LogCallSite("switch card: {} is no window state")(to);
    return;
  }
  const GlobalConfig& config = GlobalConfig::GetInstance();
  // The plan is worked out from the old card, the new card and two flags, and the lines below only
  // carry it out. The second flag is the same test by which InitStartPage decides whether the
  // space row is shown.
  const start_page::CardSwitchPlan plan = start_page::PlanSwitchCard(
      current_card_.card, *target, {config.control_flags.is_relate_engine(), config.disk_space_required > 0});
  // Nothing is applied, reported or completed for a plan without changes.
  if (!plan.changes) return;
  LogCallSite("switch card {} -> {}")(current_card_.card, *target);
  if (plan.resize) ResizeClient({plan.resize->width, plan.resize->height});
  if (plan.main_card_background && main_card) main_card->SetBkImage(*plan.main_card_background);
  if (plan.expand_btn_images && expand_btn) {
    expand_btn->SetNormalImage(plan.expand_btn_images->normal);
    expand_btn->SetHotImage(plan.expand_btn_images->hot_and_pushed);
    expand_btn->SetPushedImage(plan.expand_btn_images->hot_and_pushed);
  }
  // Hiding comes before showing, so a control named in both lists ends up visible.
  for (const auto& name : plan.hide) SetVisible(*this, name, false);
  for (const auto& name : plan.show) SetVisible(*this, name, true);
  // The first picture is put back before the timer can start turning the carousel.
  if (plan.reset_carousel) ResetCarousel();
  // The timer belongs to installing_card, and stopping it needs the same control and id. Without
  // that control neither branch runs, and the rest of the switch goes on.
  if (plan.timer == start_page::TimerAction::kStartCarousel && installing_card) {
    SetTimer(installing_card, kCarouselTimerId, kCarouselPeriodMs);
  } else if (plan.timer == start_page::TimerAction::kStopCarousel && installing_card) {
    KillTimer(installing_card, kCarouselTimerId);
  }
  // Recorded only now, because the plan and the log line need the old card, while the completion
  // steps below must already find the new one.
  current_card_ = {*target, plan.legacy};
  for (const auto& exposure : plan.exposures) {
    if (exposure.card == start_page::kInstallStartCard) {
      // Only the start card's report takes the caller's legacy flag; the value kept in
      // current_card_ is the one the plan chose.
      nuvarel_report::ReportInstallStartCardExposure(exposure.begin, legacy);
    } else if (exposure.card == start_page::kCustomInstallCard) {
      nuvarel_report::ReportCustomInstallCardExposure(exposure.begin);
    } else if (exposure.card == start_page::kInstallingCard) {
      nuvarel_report::ReportInstallingCardExposure(exposure.begin);
    } else if (exposure.card == start_page::kInstallCompleteCard) {
      nuvarel_report::ReportInstallCompleteCardExposure(exposure.begin, true);
    }
  }
  // Comes last, when the controls, current_card_ and the reports are already settled. The links
  // are made before the app is launched.
  if (plan.completes) {
    CreateLinks();
    LaunchAndExit();
  }
}

// ---------------------------------------------------------------- install button

void InstallWindow::RefreshMainButton(bool authorized) {
  // The state is passed in because a click on the authorize option arrives while selected() still
  // gives the old value. The button depends on three things: the app id, with a missing one passed
  // as empty, this flag, and the stored result of the last space check.
  const GlobalConfig& config = GlobalConfig::GetInstance();
  UpdateMainButton(
      start_page::MainButtonEnabled(config.install_config.app_id.value_or(std::string()), authorized, enough_space_));
}

// For callers outside a click on the option, where selected() is up to date. A skin without the
// option counts as not authorized.
void InstallWindow::RefreshMainButton() { RefreshMainButton(authorize_option && authorize_option->selected()); }

// Refreshes also come from the app info answer, which can arrive while another card is in front;
// on a card the button does not follow, they change nothing.
void InstallWindow::UpdateMainButton(bool enable) {
  if (start_page::MainButtonFollowsCard(current_card_.card)) SetInstallButtonEnabled(enable);
}

void InstallWindow::SetInstallButtonEnabled(bool enable) {
  // Leaves before the flag below is set, so the pictures are still put on by a later call that
  // finds the button.
  if (!install_btn) return;
  // The skin starts the button with the disabled picture everywhere.
  if (!install_btn_images_set_) {
    install_btn->SetNormalImage("img/main_btn_normal.png");
    install_btn->SetHotImage("img/main_btn_normal.png");
    install_btn->SetPushedImage("img/main_btn_normal.png");
    install_btn->SetDisabledImage("img/main_btn_disable.png");
    install_btn_images_set_ = true;
  }
  install_btn->SetEnabled(enable);
  install_btn->SetTextColor(0xFFFFFFFFu);
  install_btn->SetDisabledTextColor(0xFFA9A9A9u);
}

// ---------------------------------------------------------------- clicks

bool InstallWindow::OnStartPageClick(const std::string& name) {
  // True means the click was consumed; false leaves the name to the caller. The authorize option
  // is not among these names, so its click has to be routed elsewhere.
  if (name == "start_menu_option") {
    OnClickOptionStartMenu();
  } else if (name == "desktop_link_option") {
    OnClickOptionDesktopLink();
  } else if (name == "auto_start_option") {
    OnClickOptionAutoStart();
  } else if (name == "expand_btn" || name == "expand_label") {
    OnClickExpand();
  } else if (name == "browse_btn") {
    OnClickButtonBrowse();
  } else {
    return false;
  }
  return true;
}

// Option clicks arrive before the option changes: the new state is the
// opposite of the current one.
void InstallWindow::OnClickOptionAuthorize() {
  // For example, on an unticked box selected() is false, so ticked is true: authorized becomes
  // true, the button is refreshed with true and the report says "enable". Without the control the
  // result is false. The other option handlers work the same way.
  const bool ticked = authorize_option && !authorize_option->selected();
  GlobalConfig::GetInstance().authorized = ticked;
  // The overload without an argument would read the old state here and set the button the wrong
  // way round.
  RefreshMainButton(ticked);
  nuvarel_report::ReportWindowClick(start_page::kInstallStartCard, "authorize_option", {{"setup", Setup(ticked)}});
}

void InstallWindow::OnClickOptionStartMenu() {
  const bool ticked = start_menu_option && !start_menu_option->selected();
  // The choice is written to the configuration at once as 1 or 0, so leaving the custom card does
  // not lose it.
  GlobalConfig::GetInstance().install_config.create_start_menu_link = ticked ? 1 : 0;
  nuvarel_report::ReportWindowClick(start_page::kCustomInstallCard, "start_menu_option", {{"setup", Setup(ticked)}});
}

void InstallWindow::OnClickOptionDesktopLink() {
  const bool ticked = desktop_link_option && !desktop_link_option->selected();
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.create_desktop_link = ticked ? 1 : 0;
  // CreateLinks keeps a desktop link away once the user unticked it.
  config.desktop_link_changed = true;
  nuvarel_report::ReportWindowClick(start_page::kCustomInstallCard, "desktop_link_option", {{"setup", Setup(ticked)}});
}

void InstallWindow::OnClickOptionAutoStart() {
  const bool ticked = auto_start_option && !auto_start_option->selected();
  GlobalConfig::GetInstance().install_config.auto_start_market = ticked ? 1 : 0;
  nuvarel_report::ReportWindowClick(start_page::kCustomInstallCard, "auto_start_option", {{"setup", Setup(ticked)}});
}

void InstallWindow::OnClickExpand() {
  nuvarel_report::ReportWindowClick(start_page::kInstallStartCard, "expand_btn");
  // A toggle: from the start card it opens the custom card, and from any other card it goes back
  // to the start card.
  SwitchCard(current_card_.card == start_page::kInstallStartCard ? start_page::kCustomInstallCard
                                                                 : start_page::kInstallStartCard,
             false);
}

void InstallWindow::OnClickButtonBrowse() {
  nuvarel_report::ReportWindowClick(start_page::kCustomInstallCard, "browse_btn");
  // The chooser opens where the install goes now: at the folder chosen for
  // it, the one that holds the product folder, so that choosing it again
  // keeps the install folder as it is.
  const std::u16string start = platform::winpath::Parent(install_directory);
  const install_path::BrowseResult result = install_path::ChooseInstallFolder([this, &start] {
    platform::ui::Runtime* runtime = platform::ui::Runtime::Current();
    // Without a running UI runtime the chooser cannot open, and the empty result stands for no
    // folder chosen.
    return runtime ? runtime->ChooseFolder(this, u"", start) : std::nullopt;
  });
  switch (result.outcome) {
    case install_path::BrowseOutcome::kCancelled:
    // The folder, the edit field and the space display all keep their values.
    case install_path::BrowseOutcome::kUnusable:
      return;
    case install_path::BrowseOutcome::kTaken:
      // The configuration's folder changes only when the install starts.
      install_directory = result.install_folder;
      if (install_path_edit) install_path_edit->SetText(install_directory);
      RefreshDiskSpace();
      // Follows RefreshDiskSpace, which has just read the disk list again; ShowDiskKind itself
      // only looks into the stored list.
      ShowDiskKind(install_directory);
      return;
    // The chosen folder is not taken: install_directory stays as it was, and the user gets a box
    // that names the drive. The box is also given the card that is in front now.
    case install_path::BrowseOutcome::kAdvice: {
      TinyBoxRequest box;
      box.card = start_page::kRemoveableTipCard;
      box.from_card = current_card_.card;
      box.title = base::Utf8ToWide(install_path::kAdviceTitle);
      box.content = base::Utf8ToWide(install_path::AdviceContent(result.drive_letter));
      box.confirm_text = base::Utf8ToWide(install_path::kAdviceConfirm);
      ShowTinyBox(box);
      return;
    }
  }
}

// ---------------------------------------------------------------- disk space and kind

void InstallWindow::ShowLeftSpace(const std::u16string& folder) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const uint64_t required = config.disk_space_required;
  const base::DiskInfo info = disk_label::GetDirectoryDiskInfo(folder, config.disk_info_list, required);
  // Set before the label check, because the install button depends on it even in a skin without
  // the label. Exactly enough counts as enough: with 500 required, 500 free passes and 499 does
  // not, and with 0 required the test always holds. Callers must refresh the install button
  // afterwards.
  enough_space_ = info.free >= required;
  if (!left_space_label) return;
  left_space_label->SetText(base::Utf8ToWide(
      start_page::FormatLeftSpaceText(info.free, required, base::WideToUtf8(FormatByteSize(info.free)))));
  left_space_label->SetTextColor(start_page::LeftSpaceColour(info.free, required));
}

// Rereads the disks, then updates the text and the button. The reread happens even when the space
// row is hidden, so other users of the list, such as ShowDiskKind, also get fresh values.
void InstallWindow::RefreshDiskSpace() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Local disks only: the space the install needs comes from
  // StartAppInfoRequest's thread, never from a wait on this thread.
  config.RereadDiskInfoList();
  // InitStartPage hides the row when no required size is known. In that case neither enough_space_
  // nor the button is touched here.
  if (!space_info_layout || !left_space_label || !authorize_option || !space_info_layout->visible()) return;
  // Has to run before RefreshMainButton, which reads the enough_space_ set here.
  ShowLeftSpace(install_directory);
  RefreshMainButton();
}

void InstallWindow::ShowDiskKind(const std::u16string& folder) {
  auto* label = FindControl("disk_label");
  if (!label) return;
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const base::DiskInfo info =
      disk_label::GetDirectoryDiskInfo(folder, config.disk_info_list, config.disk_space_required);
  const disk_label::DiskKindLabel kind = disk_label::DiskKind(info.ssd);
  label->SetText(base::Utf8ToWide(kind.text));
  label->SetTextPadding({kind.margin_left, kind.margin_top, kind.margin_right, kind.margin_bottom});
}

// ---------------------------------------------------------------- InitWindow's share

void InstallWindow::InitStartPage() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  LoadAppLogo();
  auto* need_space_label = FindControl("need_space_label");
  // A required size of 0 means there is nothing to compare with: no timer is started and the whole
  // row is hidden. The same happens when one of the two labels is missing.
  if (config.disk_space_required > 0 && need_space_label && left_space_label) {
    SetTimer(left_space_label, kDiskSpaceTimerId, kDiskSpacePeriodMs);
    need_space_label->SetText(u"所需剩余空间" + FormatByteSize(config.disk_space_required));
    ShowLeftSpace(config.install_directory);
    RefreshMainButton();
  } else if (space_info_layout) {
    space_info_layout->SetVisible(false);
  }
  ShowDiskKind(config.install_directory);
  // Returns at once; the answer comes later as a posted message, so the window does not wait for
  // the network here.
  StartAppInfoRequest();
  if (auto* hint = FindControl("installing_brand_hint")) {
    hint->SetText(base::Utf8ToWide(start_page::BrandHint(base::GetNativeMachine(true))));
  }
  StartCarouselDownload();
}

// ---------------------------------------------------------------- app detail and logo

void InstallWindow::FetchAppDetail() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Also asked while the window is made, before a stop signal has a front
  // end to stop: a caught signal ends the requests.
  const carousel::AppDetailResult detail =
      carousel::FetchAppDetail(config.install_config.app_id.value_or(std::string()), &boot::StopRequested);
  // A failed fetch leaves the configuration, the shown name and the logo path as they were.
  if (!detail.fetched) return;
  config.install_config.display_name = detail.display_name;
  config.install_config.app_type = detail.app_type;
  // The configuration keeps the name in UTF-8, while the controls take the wide copy. ShowLogo and
  // LoadAppLogo read these members and never fetch, so the fetch has to come before them to have
  // an effect.
  ui_display_name = base::Utf8ToWide(detail.display_name);
  app_logo_path = detail.logo_path;
}

// Picks the picture from what is known at this moment: the outer resource flag, the app id and the
// logo path, which may still be unset if no detail was fetched.
void InstallWindow::LoadAppLogo() {
  if (!app_label) return;
  const GlobalConfig& config = GlobalConfig::GetInstance();
  app_label->SetBkImage(base::WideToUtf8(carousel::AppLogoPicture(
      config.use_outer_resource, config.install_config.app_id.value_or(std::string()), app_logo_path)));
}

// ---------------------------------------------------------------- carousel

void InstallWindow::StartCarouselDownload() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  // A jthread stays joinable after its function has returned, so a finished download also blocks a
  // second one.
  if (config.carousel_images.empty() || carousel_thread_.joinable()) return;
  // The thread gets copies and the window's handle, never the window.
  carousel_thread_ = std::jthread(
      [images = config.carousel_images, channel = config.install_config.channel_id.value_or(0),
       app_id = config.install_config.app_id.value_or(std::string()), target = Handle()](std::stop_token stop) mutable {
        // A window that goes away stops a transfer within about a second.
        web_client::curl::ScopedAbortCheck abort([&stop] { return stop.stop_requested(); });
        carousel::DownloadCarouselImages(images, channel, app_id, stop);
        // A stopped transfer may leave the list half done, so nothing is posted.
        if (stop.stop_requested()) return;
        // A window that is gone refuses the post, which frees the list.
        target.Post(kWmCarouselDownloaded, std::make_unique<std::vector<CarouselImage>>(std::move(images)));
      });
}

void InstallWindow::StartAppInfoRequest() {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const std::string app_id = config.install_config.app_id.value_or(std::string());
  // Nothing is asked without an app id, when the configuration needs no info, or when a request
  // was already started; a finished thread that was not joined still counts as started.
  if (app_id.empty() || !config.NeedsAppInfo() || app_info_thread_.joinable()) return;
  // Asked once: the answer, whatever it is, is the run's.
  config.app_info_requested = true;
  // The thread works on copies of the app id and the window handle and leaves the configuration
  // alone. A failed request becomes an empty text and is still posted, so OnAppInfoReady can run
  // for failures too.
  app_info_thread_ = std::jthread([app_id, target = Handle()](std::stop_token stop) {
    // A window that goes away ends the request in either transport.
    std::string text =
        RequestAppInfo(app_id, kAppInfoTimeout, [&stop] { return stop.stop_requested(); }).value_or(std::string());
    if (stop.stop_requested()) return;
    target.Post(kWmAppInfoReady, std::make_unique<std::string>(std::move(text)));
  });
}

void InstallWindow::OnAppInfoReady(std::string app_info) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Applied before the refresh, because the space text and the button are worked out from the
  // disk_space_required read after it.
  config.ApplyAppInfo(std::move(app_info));
  LogCallSite("disk space required {}")(config.disk_space_required);
  RefreshDiskSpace();
}

void InstallWindow::OnCarouselDownloaded(std::vector<CarouselImage> images) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Only the window thread writes the list; the pictures show from the next
  // turn of the carousel on.
  if (images.size() == config.carousel_images.size()) config.carousel_images = std::move(images);
  LogCallSite("carousel ready {}")(start_page::CarouselReady(config.carousel_images) ? 1 : 0);
}

void InstallWindow::ResetCarousel() {
  auto* display = FindControl("display_card");
  if (!display) return;
  // Entry 0 is looked up in the current list, so pictures that have arrived since the last turn
  // are used here too.
  display->SetBkImage(base::WideToUtf8(start_page::CarouselPicture(0, GlobalConfig::GetInstance().carousel_images)));
}

void InstallWindow::ShowCarouselImage(unsigned index) {
  const auto button = [this](unsigned b) { return FindControl(fmt::format("carousel_{}_btn", b)); };
  // The old button is switched off before the new one is switched on. When both are the same, the
  // second step wins and the button stays marked.
  if (auto* current = button(carousel_index)) current->SetBkImage("img/carousel_disable_btn.png");
  // The index may keep counting up, since it wraps here: with a count of 3, for instance, index 4
  // gives 1. The count is that of the built-in pictures, whatever the length of the downloaded
  // list, so button and picture share one number.
  const unsigned b = index % static_cast<unsigned>(start_page::kCarouselBuiltInCount);
  if (auto* next = button(b)) next->SetBkImage("img/carousel_enable_btn.png");
  if (auto* display = FindControl("display_card")) {
    display->SetBkImage(base::WideToUtf8(
        start_page::CarouselPicture(static_cast<int32_t>(b), GlobalConfig::GetInstance().carousel_images)));
  }
  // Stored last, because the first step needs the previous value to find the button to switch off.
  carousel_index = b;
}
