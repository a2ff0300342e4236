// The url of a web-API path: https on the deployment's production host, or
// on its test host while the "api_debug_mode" switch is on.
#pragma once

#include <string>
#include <string_view>

namespace data {

std::string WebApiUrl(std::string_view production_path, std::string_view test_path);
inline std::string WebApiUrl(std::string_view path) { return WebApiUrl(path, path); }

}  // namespace data
