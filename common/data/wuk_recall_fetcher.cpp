/*
 * Builds the recall request, posts it and digs the answer out of the reply. The body is made first
 * because its length goes into a header, and the business id goes into both the body and a header.
 * Failed transfers and JSON errors are logged and end as nullopt, so callers need to tell that
 * from a null value.
 */
#include "common/data/wuk_recall_fetcher.h"

#include <fmt/format.h>

#include "common/base/encoding.h"
#include "common/data/web_api_url.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "farsel_sdk/src/report/farsel_client.h"

namespace data {

std::string MakeRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& listS) {
  nlohmann::json body = nlohmann::json::object();
  body["condition"]["bid"] = bid;
  body["condition"]["listS"] = listS;
  body["reqHead"]["cmd"] = cmd;
  body["reqHead"]["expSceneIds"] = nlohmann::json::array({"92403"});
  body["reqHead"]["requestId"] = base::NewGuidString();
  body["reqHead"]["userInfo"]["guid"] = FarselClient::FarselDeviceId();
  // With the replace handler a byte that is not valid UTF-8 goes out as U+FFFD. The strict default
  // would throw, and FetchWukRecall calls this outside its try block.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> FetchWukRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& listS) {
  const std::string url = WebApiUrl("/pcwukopen/dider_recall");
  const std::string body = MakeRecallRequest(cmd, bid, listS);
  curl_slist* list = nullptr;
  for (const std::string& line :
       {std::string("Content-Type: application/json"), fmt::format("Content-Length: {}", body.size()),
        fmt::format("Raz-Access-Businessid: {}", bid)}) {
    // curl_slist_append returns null on failure and leaves the old list intact. Keeping the old
    // pointer means the lines added so far are still sent and freed.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  // Owns the list from here on and has to outlive the Post call, which uses the raw pointer.
  const web_client::curl::CurlSlistPtr headers(list);
  const web_client::Response response = web_client::curl::Post(url, headers.get(), body, 0, 0, "");
  if (!response.PostSucceeded()) {
    LogCallSite("curl request fail, error_code: {}, http_code: {}")(response.error_code, response.http_code);
    return std::nullopt;
  }
  try {
    nlohmann::json reply = nlohmann::json::parse(response.body);
    // The non-const walk makes what is missing (null becomes an object or an
    // array, absent members null), so a reply without the path gives null;
    // a level of the wrong kind is a JSON error.
    return reply["queue"][0]["items"][0]["fieldS"];
  } catch (const nlohmann::json::exception& e) {
    LogCallSite("json parse fail, message: {}")(e.what());
  } catch (const std::exception&) {
    LogCallSite("data::FetchWukRecall ...exception")();
  }
  return std::nullopt;
}

}  // namespace data
