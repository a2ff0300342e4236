/*
 * Joins https, a host and a path; the debug switch selects the test host and the test path
 * together, never a mix.
 */
#include "common/data/web_api_url.h"

#include "common/deployment/deployment_settings.h"
#include "common/env/multi_inst.h"

namespace data {

std::string WebApiUrl(std::string_view production_path, std::string_view test_path) {
  const auto& web_api = deployment::Get().web_api;
  if (MultiInst::GetInstance().IsApiDebugMode()) return "https://" + web_api.test_host + std::string(test_path);
  return "https://" + web_api.production_host + std::string(production_path);
}

}  // namespace data
