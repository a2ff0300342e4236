/*
 * Turns what the installer shows and what the user clicks into report events. The card functions
 * choose the elements of a card, the exposure and click functions add page, card and element ids,
 * and Raise adds the common parameters and hands the event to the Reporter. An exposure is a pair:
 * begin true sends "dt_imp", begin false sends "dt_imp_end", one event for each element. Settings,
 * exit code and start time are read from GlobalConfig at the moment of the call, so the two halves
 * of a pair can carry different values.
 */
#include "src/report/installer_events.h"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>

#include "src/global_config.h"

namespace nuvarel_report {

namespace {

// The configuration's disk strategy: nothing in the installer sets it, so
// events carry its default.
constexpr int32_t kDiskStrategy = 0;

const char* Flag(bool on) { return on ? "1" : "0"; }
const char* Setup(bool on) { return on ? "enable" : "disable"; }

// install_start_time must be nanoseconds of the same steady clock, which wall-clock changes do not
// move. A start of 5000000000 and a now of 7500000000 give 2500 ms; the division drops any part of
// a millisecond.
int64_t MsSinceInstallStart(const GlobalConfig& config) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return (now - config.install_start_time) / 1000000;
}

// Fills the caller's own map, so after the call it also holds the common parameters. Report comes
// last because a value added after it would miss the event.
void Raise(const std::string& event, Params& params) {
  FillCommonParams(params);
  Reporter::GetInstance()->Report(event, params);
}

// A fresh Params for each element keeps values filled in for one event out of the next.
void ExposeEach(bool begin, std::string_view card_id, std::initializer_list<std::string_view> elements) {
  for (const auto element : elements) {
    Params params;
    ReportExposure(begin, card_id, element, params);
  }
}

void LegacyExposeEach(bool begin, std::string_view card_id, bool legacy,
                      std::initializer_list<std::string_view> elements) {
  for (const auto element : elements) {
    Params params;
    ReportLegacyExposure(begin, card_id, element, legacy, params);
  }
}

// A null legacy leaves the "legacy" key out of the event altogether, which differs from sending it
// as "0".
void ExposeSetup(bool begin, std::string_view card_id, std::string_view element_id, bool setting, const bool* legacy) {
  Params params = {{"setup", Setup(setting)}};
  if (legacy) {
    ReportLegacyExposure(begin, card_id, element_id, *legacy, params);
  } else {
    ReportExposure(begin, card_id, element_id, params);
  }
}

// An option that was not set counts as off; any nonzero value counts as on.
bool Enabled(const std::optional<int32_t>& value) { return value.value_or(0) != 0; }

}  // namespace

// Assigns by key, so a value already stored under one of these names is replaced. Unset install
// options are still sent: numbers as "0", the app id as an empty string under both "appid" and
// "pkgname".
void FillInstallerCommonParams(const GlobalConfig& config, Params& params) {
  const auto& install = config.install_config;
  const std::string app_id = install.app_id.value_or("");
  params["appid"] = app_id;
  params["pkgname"] = app_id;
  params["apptype"] = std::to_string(static_cast<uint32_t>(install.app_type.value_or(0)));
  params["channel_id"] = std::to_string(install.channel_id.value_or(0));
  params["build_id"] = std::to_string(install.build_id.value_or(0));
  params["installer_version"] = GlobalConfig::GetInstallerVersion();
  params["ad_recommend_id"] = config.ad_recommend_id;
  params["from_source"] = config.install_source_text;
  // Inverted on purpose of the key: "1" means that no engine is installed at the time of the
  // event.
  params["new_install"] = Flag(!GlobalConfig::IsEngineInstalled());
  params["exp_id"] = config.GetExperimentId();
  params["sdk_product"] = config.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(config.engine_type));
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(kDiskStrategy);
  params["is_relate_engine"] = Flag(config.control_flags.is_relate_engine());
  params["is_request_envtest"] = Flag(config.control_flags.is_request_envtest());
  params["is_show_progress"] = Flag(config.control_flags.is_show_progress());
  params["from"] = std::to_string(config.from);
  params["is_update"] = Flag(config.use_outer_resource);
}

void RegisterInstallerCommonParams() {
  // The lambda captures nothing and fetches the configuration when it is run, so the parameters
  // follow later changes instead of being fixed at registration.
  SetCommonParamsProvider([](Params& params) { FillInstallerCommonParams(GlobalConfig::GetInstance(), params); });
}

// An install_ui of 1 gives the SDK page and any other value the ordinary one.
// ReportCardEndExposure compares against this text, so the two must change together.
std::string PageId() { return GlobalConfig::GetInstance().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, Params& params) {
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  // Only the end of the installing card carries the outcome and the elapsed time; at its beginning
  // neither is known yet.
  if (!begin && card_id == "installing_card") {
    const auto& config = GlobalConfig::GetInstance();
    params["error_code"] = std::to_string(config.exit_code());
    params["duration_time"] = std::to_string(MsSinceInstallStart(config));
  }
  Raise(begin ? "dt_imp" : "dt_imp_end", params);
}

void ReportLegacyExposure(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                          Params& params) {
  // Must be set before the call below, which sends the event at once.
  params["legacy"] = Flag(legacy);
  ReportExposure(begin, card_id, element_id, params);
}

void ReportClick(std::string_view card_id, std::string_view element_id, Params& params) {
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  Raise("dt_clck", params);
}

void ReportLegacyClick(std::string_view card_id, std::string_view element_id, bool legacy, Params& params) {
  params["legacy"] = Flag(legacy);
  ReportClick(card_id, element_id, params);
}

// Carries the card id and the common parameters only; page_id and element_id are not set here.
void ReportPageIn(std::string_view card_id) {
  Params params = {{"card_id", std::string(card_id)}};
  Raise("dt_pgin", params);
}

void ReportMiniCloseExposure(bool begin, std::string_view card_id, bool legacy) {
  LegacyExposeEach(begin, card_id, legacy, {"close_btn", "mini_btn"});
}

// Raises six events in this order: close_btn, mini_btn, install_btn, authorize_option,
// terms_label, expand_btn. The call with begin false closes the same six, so an element added here
// is both opened and closed.
void ReportInstallStartCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_start_card";
  ReportMiniCloseExposure(begin, card, legacy);
  LegacyExposeEach(begin, card, legacy, {"install_btn"});
  ExposeSetup(begin, card, "authorize_option", GlobalConfig::GetInstance().authorized, &legacy);
  LegacyExposeEach(begin, card, legacy, {"terms_label", "expand_btn"});
}

// These four events carry no "legacy" key, and the three options send their current setting as
// "enable" or "disable".
void ReportCustomInstallCardExposure(bool begin) {
  constexpr std::string_view card = "custom_install_card";
  const auto& install = GlobalConfig::GetInstance().install_config;
  ExposeEach(begin, card, {"browse_btn"});
  ExposeSetup(begin, card, "start_menu_option", Enabled(install.create_start_menu_link), nullptr);
  ExposeSetup(begin, card, "desktop_link_option", Enabled(install.create_desktop_link), nullptr);
  ExposeSetup(begin, card, "auto_start_option", Enabled(install.auto_start_market), nullptr);
}

void ReportInstallingCardExposure(bool begin) {
  constexpr std::string_view card = "installing_card";
  // Passing false makes the close and mini events say legacy "0", while the two feedback events
  // below have no such key.
  ReportMiniCloseExposure(begin, card, false);
  ExposeEach(begin, card, {"feedback_icon", "feedback_label"});
}

void ReportInstallCompleteCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_complete_card";
  ReportMiniCloseExposure(begin, card, legacy);
  LegacyExposeEach(begin, card, legacy, {"complete_btn"});
}

// The closing set for the SDK page, with cancel_btn and close_btn but without mini_btn and
// expand_btn. It raises five end events and has no begin counterpart here.
void ReportInstallStartCardEndExposure(bool legacy) {
  constexpr std::string_view card = "install_start_card";
  LegacyExposeEach(false, card, legacy, {"install_btn", "cancel_btn"});
  ExposeSetup(false, card, "authorize_option", GlobalConfig::GetInstance().authorized, &legacy);
  LegacyExposeEach(false, card, legacy, {"terms_label", "close_btn"});
}

// Both events pass through ReportExposure with begin false on the installing card, so each also
// gets error_code and duration_time.
void ReportInstallingCardEndExposure() { ExposeEach(false, "installing_card", {"none_element", "close_btn"}); }

// Picks the closing events by page first, then by card. A card id that matches no branch raises
// nothing; on the SDK page that includes the custom install and install complete cards.
void ReportCardEndExposure(const ShownCard& card) {
  if (PageId() == "popup_install") {
    if (card.card_id == "install_start_card") {
      ReportInstallStartCardExposure(false, card.legacy);
    } else if (card.card_id == "custom_install_card") {
      ReportCustomInstallCardExposure(false);
    } else if (card.card_id == "installing_card") {
      ReportInstallingCardExposure(false);
    } else if (card.card_id == "install_complete_card") {
      ReportInstallCompleteCardExposure(false, card.legacy);
    }
    // Without this return a start or installing card of the ordinary page would go on to the SDK
    // page's branches and be closed a second time.
    return;
  }
  if (card.card_id == "install_start_card") {
    ReportInstallStartCardEndExposure(card.legacy);
  } else if (card.card_id == "installing_card") {
    ReportInstallingCardEndExposure();
  }
}

void ReportBoxCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id) {
  static constexpr std::string_view kTipElements[] = {"close_btn", "joinkovo_btn", "forum_btn"};
  static constexpr std::string_view kBoxElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                      "feedback_icon"};
  // Any card other than the feedback tip gets the five box elements. Both arms are converted to a
  // span of dynamic extent because the arrays differ in length, 3 and 5, and the conditional needs
  // one type.
  const std::span<const std::string_view> elements = card_id == kFeedbackTipCard
                                                         ? std::span<const std::string_view>(kTipElements)
                                                         : std::span<const std::string_view>(kBoxElements);
  for (const auto element : elements) {
    Params params = {{"source_card_id", std::string(source_card_id)},
                     {"error_code", std::to_string(GlobalConfig::GetInstance().exit_code())}};
    ReportExposure(begin, card_id, element, params);
  }
}

void ReportBoxCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                        Params& params) {
  const auto& config = GlobalConfig::GetInstance();
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = std::to_string(config.exit_code());
  // Only confirming the quit box reports how long the install had been running; cancelling or
  // closing it sends no duration.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") {
    params["duration_time"] = std::to_string(MsSinceInstallStart(config));
  }
  ReportClick(card_id, element_id, params);
}

// Goes straight to Raise, as it describes a disk choice and not a card element, so no page, card
// or element id is added here.
void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool is_current_disk_content_sufficient,
                         bool is_recommended_drive_letter, const std::string& pkgname,
                         const std::string& drive_current_storage) {
  Params params = {{"drive_letter", drive_letter},
                   {"is_ssd", Flag(is_ssd)},
                   {"is_current_disk_content_sufficient", Flag(is_current_disk_content_sufficient)},
                   {"is_recommended_drive_letter", Flag(is_recommended_drive_letter)},
                   {"pkgname", pkgname},
                   {"drive_current_storage", drive_current_storage}};
  Raise("install_to_disk_event", params);
}

}  // namespace nuvarel_report
