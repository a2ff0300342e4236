/*
 * Takes the control flags once, at the first call of GetReportInfoFlags, and turns them into JSON
 * for the commands' report_info.
 */
#include "src/tool/report_info_flags.h"

#include "src/global_config.h"

void to_json(nlohmann::json& j, const ReportInfoFlags& flags) {
  j = nlohmann::json{{"is_show_progress", flags.is_show_progress},
                     {"is_relate_engine", flags.is_relate_engine},
                     {"is_request_envtest", flags.is_request_envtest}};
}

ReportInfoFlags GetReportInfoFlags() {
  // Later changes to the control flags do not reach this copy.
  static const ReportInfoFlags flags = [] {
    const ControlFlags& control = GlobalConfig::GetInstance().control_flags;
    return ReportInfoFlags{control.is_show_progress(), control.is_relate_engine(), control.is_request_envtest()};
  }();
  return flags;
}
