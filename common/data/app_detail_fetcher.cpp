/*
 * Answers from the process's memory first, then from the web API, and falls back to a database row
 * when the reply holds no usable record. A failed transfer ends the search before the database is
 * opened. A usable reply goes to the row first, then to memory, with the cache's lock taken anew.
 */
#include "common/data/app_detail_fetcher.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/data/web_api_url.h"
#include "common/env_info/env_info.h"
#include "common/records/app_info_request.h"
#include "common/sqlite/sqlite_database.h"
#include "common/web_client/curl.h"

AppDetailCache& GetAppDetailCache() {
  static AppDetailCache cache;
  return cache;
}

// Rows outlive the process, so after a change to this format the ones already stored are no longer
// found.
std::string AppDetailCacheKey(const std::string& package_name) {
  return fmt::format("nuvarel.{}.fetcher.cache.app_detail", package_name);
}

std::string MakeAppDetailRequest(const std::string& package_name) {
  return nlohmann::json(AppInfoRequest{package_name, base::BuildEnvInfo()}).dump();
}

std::optional<AppDetail> GetAppDetail(const std::string& package_name, uint32_t timeout_ms) {
  if (package_name.empty()) return std::nullopt;
  AppDetailCache& cache = GetAppDetailCache();
  {
    // Held for the look-up only, never across the network or the database.
    std::lock_guard<std::mutex> hold(cache.lock);
    if (const auto it = cache.details.find(package_name); it != cache.details.end()) return it->second;
  }
  std::string body;
  try {
    body = MakeAppDetailRequest(package_name);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const std::string url = data::WebApiUrl("/pc_wuk_client/dider_get_app_detail", "/pc_wuk/dider_get_app_detail");
  const web_client::Response response = web_client::curl::PostJson(url, body, timeout_ms, timeout_ms);
  if (!response.PostSucceeded()) return std::nullopt;

  std::optional<AppDetail> detail;
  try {
    nlohmann::json reply = nlohmann::json::parse(response.body);
    // On a non-const value, operator[] adds a missing key as null instead of failing: {"data":{}}
    // ends in null and the conversion throws, while a list under data throws at the subscript.
    // Either way detail stays empty.
    detail = reply["data"]["apps"][package_name].get<AppDetail>();
  } catch (const nlohmann::json::exception&) {
  }

  config_table::ConfigTable table(GetConfigsDbPath());
  const std::string key = AppDetailCacheKey(package_name);
  if (detail) {
    table.Set(ConfigRecord{key, nlohmann::json(*detail).dump(), false, ""});
    std::lock_guard<std::mutex> hold(cache.lock);
    // Two callers that both missed may both fetch; the later one replaces the entry.
    cache.details[package_name] = *detail;
    return detail;
  }
  const auto row = table.Get(key);
  if (!row) return std::nullopt;
  try {
    return nlohmann::json::parse(row->value).get<AppDetail>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}
