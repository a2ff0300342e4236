#include "src/wrapper/window_reports.h"

#include "common/log/logger.h"
#include "src/tool/card_report.h"

namespace nuvarel_report {

void ReportWindowClick(std::string_view card_id, std::string_view element_id, Params params) {
  ReportClick(card_id, element_id, params);
}

void ReportCardEndExposure(const ShownCard& card) {
  LogCallSite("card end exposure: {} legacy {}")(card.card, card.legacy);
}

}  // namespace nuvarel_report
