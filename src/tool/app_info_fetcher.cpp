/*
 * Builds one JSON body and posts it over libcurl, then over the second transport if the first did
 * not succeed. Whichever response succeeded goes through the same check, which gives back the
 * "data" part as text. Each failure ends in a log line and an empty optional, JSON exceptions
 * included.
 */
#include "src/tool/app_info_fetcher.h"

#include <nlohmann/json.hpp>

#include "common/data/web_api_url.h"
#include "common/env_info/env_info.h"
#include "common/log/logger.h"
#include "common/records/app_info_request.h"
#include "common/web_client/cgi_monitor.h"
#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"

std::optional<std::string> RequestAppInfo(std::string_view app_id, std::chrono::milliseconds limit,
                                          const std::function<bool()>& stopped, std::chrono::milliseconds fallback) {
  if (app_id.empty()) return std::nullopt;
  std::string body;
  // dump() throws on text that is not valid UTF-8, so a bad name or environment value ends here,
  // before anything is sent.
  try {
    const AppInfoRequest request{std::string(app_id), base::BuildEnvInfo()};
    nlohmann::json j = nlohmann::json::object();
    j["pkg_name"] = request.pkg_name;
    j["env_info"] = request.env_info;
    body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    LogCallSite("post data json dump fail, message: {}")(e.what());
    return std::nullopt;
  }
  const std::string url = data::WebApiUrl("/pc_wuk_client/dider_get_app_detail", "/pc_wuk/dider_get_app_detail");
  const auto limit_ms = static_cast<uint32_t>(limit.count());
  // Calling an empty std::function throws, so it is tested first; without a callback the answer is
  // false.
  const auto is_stopped = [&stopped] { return stopped && stopped(); };
  web_client::Response response;
  {
    // The check lives only in this block, around the libcurl post; the fallback gets `stopped` as
    // an argument instead.
    std::optional<web_client::curl::ScopedAbortCheck> abort;
    if (stopped) abort.emplace(stopped);
    response = web_client::curl::PostJson(url, body, limit_ms, limit_ms);
  }
  LogCallSite("retry update api, http code: {} error code: {} url: {}")(response.http_code, response.error_code, url);
  if (!response.PostSucceeded()) {
    LogCallSite("curl post error, httpcode {}, errorcode {}")(response.http_code, response.error_code);
    // A request its caller stopped is not tried again; the stop ends the
    // fallback's too.
    if (is_stopped()) return std::nullopt;
    response = web_client::winhttp::Post(url, body, "", {fallback, stopped});
    if (!response.PostSucceeded()) {
      LogCallSite("winhttp post error, httpcode {}, errorcode {}")(response.http_code, response.error_code);
      return std::nullopt;
    }
  }
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    // A missing key falls through to the check-failed lines below; only text that does not parse
    // reaches the catch.
    if (reply.is_object() && reply.contains("code") && reply.contains("data")) {
      // Only a JSON number equal to zero (0, 0.0) is success; "0", false and
      // null are not.
      const nlohmann::json& code = reply.at("code");
      if (code.is_number() && code == 0) {
        // Serialised anew, not cut from the reply: {"b":1,"a":[2]} becomes {"a":[2],"b":1}, a
        // string keeps its quotes, and null gives the text "null", not an empty optional.
        std::string data = reply.at("data").dump();
        LogCallSite("app_info:{}")(data);
        return data;
      }
    }
    LogCallSite("response check fail, url:{}")(url);
    LogCallSite("response check fail, http header:{}")(body);
    LogCallSite("response check fail, http response:{}")(web_client::CgiMonitor::ReportedBody(response.body));
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    LogCallSite("json parse fail, {}")(e.what());
    return std::nullopt;
  }
}
