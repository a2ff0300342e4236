/*
 * Builds the request body; the nested record uses EnvInfo's own writer.
 */
#include "common/records/app_info_request.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json& j, const AppInfoRequest& request) {
  j = nlohmann::json::object();
  j["pkg_name"] = request.pkg_name;
  j["env_info"] = request.env_info;
}
