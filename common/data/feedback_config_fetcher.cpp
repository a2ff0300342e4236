/*
 * Starts from the deployment's support group and lets the recall reply overwrite it. As the
 * defaults are in place before the request goes out, a failed request or an unreadable reply just
 * returns them.
 */
#include "common/data/feedback_config_fetcher.h"

#include <nlohmann/json.hpp>

#include "common/data/wuk_recall_fetcher.h"
#include "common/deployment/deployment_settings.h"
#include "common/log/logger.h"
#include "common/records/kovo_group_reply.h"

KovoGroupCfg::KovoGroupCfg()
    : kovo_number(deployment::Get().support_group.number), kovo_group_link(deployment::Get().support_group.link) {}

KovoGroupCfg FetchKovoGroupCfg(const std::string& scene) {
  KovoGroupCfg cfg;
  nlohmann::json listS = nlohmann::json::object();
  listS["scene"]["repStr"] = nlohmann::json::array({scene.empty() ? std::string("unkown") : scene});
  listS["error_code"]["repStr"] = nlohmann::json::array({"0"});
  auto value = data::FetchWukRecall("RecallBbsFeedbackCfg", "wukpcclient", listS);
  if (!value) return cfg;
  try {
    // "content" is a string that itself holds JSON, hence the second parse. A null value has no
    // such string, so get throws and the defaults stay.
    const std::string content = (*value)["content"].get<std::string>();
    data::ReadKovoGroupReply(nlohmann::json::parse(content), &cfg.kovo_number, &cfg.kovo_group_link);
  } catch (const nlohmann::json::exception& e) {
    LogCallSite("FetchKovoGroupCfg json parse error, {}")(e.what());
  }
  return cfg;
}
