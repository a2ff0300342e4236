#include "src/web_api/request_control.h"

#include "common/deployment/deployment_settings.h"
#include "common/env/multi_inst.h"

namespace web_api {

std::string WebApiUrl(std::string_view path) {
  const auto& web_api = deployment::Get().web_api;
  const std::string& host = MultiInst::GetInstance().IsApiDebugMode() ? web_api.test_host : web_api.production_host;
  return "https://" + host + std::string(path);
}

bool IsHttpUrl(std::string_view url) {
  auto starts = [url](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace web_api
