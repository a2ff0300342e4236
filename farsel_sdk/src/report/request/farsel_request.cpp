/*
 * Converts event parameters to JSON text and back, and writes a request's trace line. Reading
 * accepts only the shape that writing produces and refuses any other text whole.
 */
#include "farsel_sdk/src/report/request/farsel_request.h"

#include <nlohmann/json.hpp>

#include "farsel_sdk/src/report/utils/log/log.h"

namespace Farsel {

std::string ParamsToJson(const ParamMap& params) {
  // Starting from an object makes an empty map "{}"; a default json value would dump as "null",
  // which ParamsFromJson refuses.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  // Parameters reach the SDK as the caller gave them; the replace handler
  // turns malformed UTF-8 into U+FFFD instead of throwing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ParamMap> ParamsFromJson(std::string_view text) {
  // Malformed text yields a discarded value, which is not an object, so the next check refuses it
  // as well.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  ParamMap params;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return std::nullopt;
    params.emplace(key, value.get<std::string>());
  }
  return params;
}

}  // namespace Farsel

namespace utils {

void LogRequest(std::string_view tag, const FarselRequest& request) {
  const auto param = [&](const char* key) -> std::string_view {
    const auto it = request.params.find(key);
    return it == request.params.end() ? std::string_view() : std::string_view(it->second);
  };
  FARSEL_LOG(Farsel::kInfo) << tag << ", event_code=" << request.event_code << ", log_id=" << param("log_id")
                            << ", event_time=" << param("event_time") << ", report_count=" << request.report_count;
}

}  // namespace utils
