// The body of the web API's app-detail request: the app's package name and
// the machine's environment record.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/records/env_info.h"

struct AppInfoRequest {
  std::string pkg_name;
  EnvInfo env_info;
};

// {"env_info": {...}, "pkg_name": "..."}.
void to_json(nlohmann::json& j, const AppInfoRequest& request);
