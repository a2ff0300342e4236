/*
 * Builds the installer's card events and hands them to the reporter. Box functions add their own
 * keys and then go through the general exposure or click function, which adds the page, card and
 * element, then the common parameters, and sends. The exit code, UI kind and start time are read
 * from the global configuration at the time of each call. Params are changed in place, so a
 * caller's object keeps the added keys afterwards.
 */
#include "src/tool/card_report.h"

#include <string>

#include "src/global_config.h"
#include "src/impl/install_impl.h"

namespace nuvarel_report {
namespace {

std::string PageId() { return GlobalConfig::GetInstance().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

std::string ExitCodeText() { return std::to_string(GlobalConfig::GetInstance().exit_code); }

// Milliseconds since the job sent its start notice (both steady-clock
// nanoseconds).
std::string DurationSinceInstallStart() {
  // The division cuts to whole milliseconds: 1,999,999 ns gives "1". The start time must come from
  // the same clock as SteadyNowNs.
  return std::to_string((InstallImpl::SteadyNowNs() - GlobalConfig::GetInstance().install_start_time) / 1000000);
}

void AddCardKeys(std::string_view card_id, std::string_view element_id, Params& params) {
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
}

}  // namespace

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, Params& params) {
  AddCardKeys(card_id, element_id, params);
  // Only the end of the installing card has an outcome and a duration to tell.
  if (!begin && card_id == "installing_card") {
    params["error_code"] = ExitCodeText();
    params["duration_time"] = DurationSinceInstallStart();
  }
  FillCommonParams(params);
  Reporter::GetInstance()->Report(begin ? "dt_imp" : "dt_imp_end", params);
}

void ReportClick(std::string_view card_id, std::string_view element_id, Params& params) {
  AddCardKeys(card_id, element_id, params);
  FillCommonParams(params);
  Reporter::GetInstance()->Report("dt_clck", params);
}

void ReportBoxCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id) {
  static constexpr std::string_view kFeedbackElements[] = {"close_btn", "joinkovo_btn", "forum_btn"};
  static constexpr std::string_view kMessageElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                          "feedback_icon"};
  // Builds fresh Params for each element, so keys added for one event don't carry over into the
  // next.
  auto report = [&](std::string_view element) {
    Params params{{"source_card_id", std::string(source_card_id)}, {"error_code", ExitCodeText()}};
    ReportExposure(begin, card_id, element, params);
  };
  if (card_id == kFeedbackTipCard) {
    for (const auto element : kFeedbackElements) report(element);
  } else {
    for (const auto element : kMessageElements) report(element);
  }
}

void ReportBoxCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                        Params& params) {
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = ExitCodeText();
  // Must be added before ReportClick, which sends the event.
  if (card_id == kQuitInstallCard && element_id == "confirm_btn") params["duration_time"] = DurationSinceInstallStart();
  ReportClick(card_id, element_id, params);
}

}  // namespace nuvarel_report
