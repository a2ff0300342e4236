/*
 * Forwards the install window's reports to the installer events, turning the global ShownCard into
 * the reports' own and skipping an empty card.
 */
#include "src/wrapper/window_reports.h"

#include "src/report/installer_events.h"

namespace nuvarel_report {

void ReportWindowClick(std::string_view card_id, std::string_view element_id, Params params) {
  ReportClick(card_id, element_id, params);
}

void ReportCardEndExposure(const ::ShownCard& card) {
  if (card.card.empty()) return;
  ReportCardEndExposure(nuvarel_report::ShownCard{std::string(card.card), card.legacy});
}

}  // namespace nuvarel_report
