#include "common/data/feedback_config_fetcher.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/data/wuk_recall_fetcher.h"
#include "common/deployment/deployment_settings.h"
#include "common/log/logger.h"

namespace {

// A JSON number read as unsigned 64 bits; anything else (a negative number
// too, which a plain conversion would wrap) is a JSON error.
uint64_t GroupNumber(const nlohmann::json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) {
      throw nlohmann::json::out_of_range::create(406, "kovo_number out of range", &v);
    }
    return static_cast<uint64_t>(d);
  }
  if (!v.is_number()) throw nlohmann::json::type_error::create(302, "kovo_number must be a number", &v);
  if (!v.is_number_unsigned()) throw nlohmann::json::out_of_range::create(406, "kovo_number out of range", &v);
  return v.get<uint64_t>();
}

bool IsWebLink(const std::string& link) { return link.rfind("https://", 0) == 0 || link.rfind("http://", 0) == 0; }

}  // namespace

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
    const std::string content = (*value)["content"].get<std::string>();
    nlohmann::json parsed = nlohmann::json::parse(content);
    nlohmann::json& first = parsed[0];
    cfg.kovo_number = std::to_string(GroupNumber(first["kovo_number"]));
    std::string link = first["kovo_group_link"].get<std::string>();
    // The window opens the link: only a web link is taken.
    if (!IsWebLink(link)) throw nlohmann::json::other_error::create(501, "kovo_group_link is not a web link", &first);
    cfg.kovo_group_link = std::move(link);
  } catch (const nlohmann::json::exception& e) {
    LogCallSite("FetchKovoGroupCfg json parse error, {}")(e.what());
  }
  return cfg;
}
