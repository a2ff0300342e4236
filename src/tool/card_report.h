// The analytics events of the installer's windows and boxes: a card's
// elements shown ("dt_imp") and hidden ("dt_imp_end"), and clicks
// ("dt_clck"). Each event carries the page, the card and the element, the
// caller's keys and the installer's common parameters (added last).
//
// The page is "popup_sdk_install" when the run's install UI is 1, else
// "popup_install". Reporting never fails its caller.
#pragma once

#include <string_view>

#include "common/report/reporter.h"

namespace nuvarel_report {

inline constexpr std::string_view kFeedbackTipCard = "install_feedback_tip_card";
inline constexpr std::string_view kQuitInstallCard = "quit_install_card";

// "dt_imp" (begin) or "dt_imp_end" with "page_id", "card_id" and
// "element_id" added to `params`; an end on "installing_card" also gets
// "error_code" (the run's exit code) and "duration_time" (ms since the job
// started).
void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, Params& params);
// "dt_clck" with "page_id", "card_id" and "element_id" added to `params`.
void ReportClick(std::string_view card_id, std::string_view element_id, Params& params);

// The exposures of a box's card, one per element: "close_btn",
// "joinkovo_btn", "forum_btn" for the feedback tip card; "close_btn",
// "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon" for any
// other. Each carries "source_card_id" and "error_code".
void ReportBoxCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id);
// A click in a box: "source_card_id" and "error_code" added to `params`,
// and "duration_time" for the quit box's confirm button.
void ReportBoxCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                        Params& params);

}  // namespace nuvarel_report
