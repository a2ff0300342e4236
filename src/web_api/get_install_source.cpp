/*
 * Looks up the configuration text of an install source with one signed post. The debug switch
 * picks the host, the id is wrapped in JSON, CurlClient sends it, and the reply's member is
 * unpacked. A failure in building, sending or parsing is logged and gives empty text, so callers
 * cannot tell it from a source that is really empty.
 */
#include "src/web_api/get_install_source.h"

#include <nlohmann/json.hpp>

#include "common/deployment/deployment_settings.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "src/web_api/curl_client.h"

namespace {

constexpr const char* kInstallSourcePath = "/v3/dider_get_install_source";

}  // namespace

std::string GetInstallSource(const std::string& source_id, int32_t timeout_ms) {
  const auto& web_api = deployment::Get().web_api;
  const std::string& host = MultiInst::GetInstance().IsApiDebugMode() ? web_api.test_host : web_api.production_host;
  web_client::curl::CurlClient client;
  client.url = "https://" + host + kInstallSourcePath;
  client.connect_timeout_ms = timeout_ms;
  client.timeout_ms = timeout_ms;
  try {
    client.body = nlohmann::json{{"source_id", source_id}}.dump();
  } catch (const std::exception&) {
    // Not UTF-8: no such source can exist.
    LogCallSite("get install source error: {} {} {}")(client.url, "", "");
    return {};
  }
  const web_client::Response response = client.Post();
  // An error status or a failed transfer is no answer, whatever its body.
  if (!response.PostSucceeded()) {
    LogCallSite("get install source error: {} {} {}")(client.url, client.body, response.body);
    return {};
  }
  try {
    const auto reply = nlohmann::json::parse(response.body);
    // at throws when the key is missing or the reply is no object, get when the value is no
    // string: {"source":5} is logged as an error, {"source":""} returns empty without a log line.
    return reply.at("source").get<std::string>();
  } catch (const std::exception&) {
    LogCallSite("get install source error: {} {} {}")(client.url, client.body, response.body);
    return {};
  }
}
