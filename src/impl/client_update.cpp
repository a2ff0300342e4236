/*
 * Asks the web API which components an install consists of and narrows the reply to those a given
 * run needs. RequestClientUpdateInfo builds the body from the global configuration, the registry
 * and the machine's data, posts it through libcurl with retries and then once through WinHTTP, and
 * parses the reply's "data". Each failure is logged, reported with a code and ends in an empty
 * optional, while a stop is logged but not reported. SelectComponents works on the parsed list
 * alone and sends nothing.
 */
#include "src/impl/client_update.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <source_location>

#include "common/base/registry.h"
#include "common/data/web_api_url.h"
#include "common/env/multi_inst.h"
#include "common/env_info/env_info.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "common/web_client/cgi_monitor.h"
#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "src/global_config.h"

// nlohmann finds this by argument type when the request is converted with nlohmann::json(request).
// Its objects sort their keys, so the dumped body begins with "env_info" whatever the order here.
void to_json(nlohmann::json& j, const ClientUpdateRequest& request) {
  j = nlohmann::json{{"guid", request.guid},
                     {"scene", request.scene},
                     {"supply_channel", request.supply_channel},
                     {"oem_type", request.oem_type},
                     {"env_info", request.env_info}};
}

std::string ClientUpdateUrl() { return data::WebApiUrl("/v3/dider_client_update"); }

uint32_t SupplyChannel(uint64_t configured_channel) {
  uint32_t channel = static_cast<uint32_t>(configured_channel);
  const uint64_t debug = base::RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(0),
                                            u"InstallChannelId", kDefaultChannelId);
  // Only the low 32 bits are compared, so a stored (1 << 32) | default still counts as the default
  // and the configured channel stays; a stored 42 replaces it.
  if (static_cast<uint32_t>(debug) != static_cast<uint32_t>(kDefaultChannelId)) {
    channel = static_cast<uint32_t>(debug);
    LogCallSite("Use debug channel id:")();
  }
  return channel;
}

namespace {

void ReportCode(int32_t code) {
  ErrorEvent event;
  event.error_code = code;
  nuvarel_report::ReportError(event);
}

}  // namespace

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const web_api::RequestControl& control) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  ClientUpdateRequest request;
  request.guid = FarselClient::FarselDeviceId();
  request.supply_channel = SupplyChannel(config.install_config.channel_id.value_or(kDefaultChannelId));
  request.env_info = base::BuildEnvInfo();
  std::string body;
  try {
    // dump() throws on strings that are not valid UTF-8; inside the try this becomes code 104 and
    // an empty result instead of an exception for the caller.
    body = nlohmann::json(request).dump();
  } catch (const std::exception& e) {
    LogCallSite("post data json dump fail, message: {}")(e.what());
    ReportCode(104);
    return std::nullopt;
  }

  const std::string url = ClientUpdateUrl();
  web_client::Response response;
  // The try's line is this function's, not the lambda's ("operator ()").
  const std::source_location here = std::source_location::current();
  {
    // A stop ends a transfer that hangs on the server as well as the pause.
    web_client::curl::ScopedAbortCheck abort([&control] { return control.IsStopped(); });
    base::Retry(
        [&] {
          // After a stop, the tries that are left return here without sending, and the pause below
          // is skipped too, so the loop runs out quickly.
          if (control.IsStopped()) return false;
          response =
              web_client::curl::PostJson(url, body, control.post_limits.connect_ms, control.post_limits.total_ms);
          LogCallSite("retry update api, http code: {} error code: {} url: {}", here)(response.http_code,
                                                                                      response.error_code, url);
          return response.PostSucceeded();
        },
        kClientUpdateTries, kClientUpdateRetryPauseMs,
        [&control](std::chrono::milliseconds pause) {
          if (!control.IsStopped() && control.sleeper) control.sleeper(pause);
        });
  }
  // Checked before the response, so a stop also discards a reply that had already arrived and
  // keeps the fallback below from starting.
  if (control.IsStopped()) {
    LogCallSite("client update request stopped")();
    return std::nullopt;
  }

  if (!response.PostSucceeded()) {
    // libcurl's codes are saved now because the fallback overwrites response. The event is sent
    // only if the fallback fails as well.
    ErrorEvent event;
    event.error_code = 1;
    event.detail_code_0 = response.http_code;
    event.detail_code_1 = response.error_code;
    LogCallSite("curl post error, httpcode {}, errorcode {}")(response.http_code, response.error_code);
    response = web_client::winhttp::Post(url, body, "", {std::chrono::milliseconds(0), control.stopped});
    if (!response.PostSucceeded()) {
      event.detail_code_2 = response.http_code;
      event.detail_code_3 = response.error_code;
      LogCallSite("winhttp post error, httpcode {}, errorcode {}")(response.http_code, response.error_code);
      LogCallSite("response check fail, url:{}")(url);
      LogCallSite("response check fail, http header:{}")(body);
      LogCallSite("response check fail, http response:{}")(web_client::CgiMonitor::ReportedBody(response.body));
      nuvarel_report::ReportError(event);
      return std::nullopt;
    }
  }
  LogCallSite("url:{} header:{} body:{}")(url, body, response.body);

  data::ClientUpdateInfo info;
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    // A missing "data" reads as null, which is no record.
    static const nlohmann::json kNull;
    // A reply that is valid JSON but no object, such as an array, takes the same path as one
    // without "data".
    const auto it = reply.is_object() ? reply.find("data") : reply.end();
    const nlohmann::json& record = (it != reply.end()) ? *it : kNull;
    if (!record.is_object()) {
      throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + record.type_name(),
                                               &record);
    }
    info = record.get<data::ClientUpdateInfo>();
  } catch (const std::exception& e) {
    ReportCode(6);
    LogCallSite("json parse fail, {}")(e.what());
    return std::nullopt;
  }
  if (info.components.empty()) {
    ReportCode(6);
    LogCallSite("json parse fail, components empty")();
    return std::nullopt;
  }
  return info;
}

std::vector<data::Component> SelectComponents(std::vector<data::Component> components, bool full_install,
                                              int32_t engine_type, int32_t client_type) {
  if (!full_install) {
    // Returning true drops the component. With engine type 0 and client type 4, the types 4, 1, 3,
    // 2 leave 4 and 1, which the sort turns into 1, 4.
    std::erase_if(components, [&](const data::Component& c) {
      switch (c.type) {
        case 1:
          return false;
        case 3:
          return engine_type != 1;
        case 4:
          return engine_type != 2 && client_type != 4;
        default:
          return true;
      }
    });
  }
  std::sort(components.begin(), components.end(),
            [](const data::Component& a, const data::Component& b) { return a.type < b.type; });
  return components;
}

std::string GetGuidParam() { return FarselClient::FarselDeviceId(); }
