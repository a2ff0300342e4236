// The installer's own analytics events: the common keys the installer adds
// to each of its events, the window cards' exposures and clicks, and the
// events of the disk choice and the client launch. Each function builds its
// keys (into the caller's map where it takes one), adds the common keys last
// (so they win over an event key of the same name) and raises the event
// through nuvarel_report::Reporter::Report. Nothing here fails its caller.
// The run-level events (stage, error, download and install completion,
// self-update, client launch) are in common/report/reporter.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/report/reporter.h"

class GlobalConfig;

namespace nuvarel_report {

inline constexpr std::string_view kFeedbackTipCard = "install_feedback_tip_card";

// The card a window shows, as the reports need it.
struct ShownCard {
  std::string card_id;
  bool legacy = false;  // set when the install configuration's install_mode is 1
};

// Assigns the installer's nineteen common keys, read from the configuration
// at the time of the call, over whatever the map holds.
void FillInstallerCommonParams(const GlobalConfig& config, Params& params);
// Makes FillCommonParams add the keys above from the process's configuration.
void RegisterInstallerCommonParams();

// "popup_sdk_install" when the install-UI option is 1, else "popup_install".
std::string PageId();

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, Params& params);
void ReportLegacyExposure(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                          Params& params);
void ReportClick(std::string_view card_id, std::string_view element_id, Params& params);
void ReportLegacyClick(std::string_view card_id, std::string_view element_id, bool legacy, Params& params);
void ReportPageIn(std::string_view card_id);

void ReportMiniCloseExposure(bool begin, std::string_view card_id, bool legacy);
void ReportInstallStartCardExposure(bool begin, bool legacy);
void ReportCustomInstallCardExposure(bool begin);
void ReportInstallingCardExposure(bool begin);
void ReportInstallCompleteCardExposure(bool begin, bool legacy);
void ReportInstallStartCardEndExposure(bool legacy);
void ReportInstallingCardEndExposure();
// The end exposures of the card the window leaves when it closes.
void ReportCardEndExposure(const ShownCard& card);

// The exposures of a box's card, one per element: "close_btn",
// "joinkovo_btn", "forum_btn" for the feedback tip card; "close_btn",
// "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon" for any
// other. Each carries "source_card_id" and "error_code".
void ReportBoxCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id);
// A click in a box: "source_card_id" and "error_code" added to `params`,
// and "duration_time" for the quit box's confirm button.
void ReportBoxCardClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                        Params& params);

void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool is_current_disk_content_sufficient,
                         bool is_recommended_drive_letter, const std::string& pkgname,
                         const std::string& drive_current_storage);

}  // namespace nuvarel_report
