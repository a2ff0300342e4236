#include "src/wrapper/window_reports.h"

#include "common/log/logger.h"
#include "src/global_config.h"

namespace nuvarel_report {

std::string WindowPageId() {
  return GlobalConfig::GetInstance().install_ui == 1 ? "popup_sdk_install" : "popup_install";
}

void ReportClick(std::string_view card_id, std::string_view element_id, Params params) {
  params["page_id"] = WindowPageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  FillCommonParams(params);
  Reporter::GetInstance()->Report("dt_clck", params);
}

void ReportCardEndExposure(const ShownCard& card) {
  LogCallSite("card end exposure: {} legacy {}")(card.card, card.legacy);
}

}  // namespace nuvarel_report
