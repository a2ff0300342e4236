/*
 * Converts the stop-download query and the environment-check result to and from JSON, and holds
 * the process-wide heartbeat time and the clock it is read on. The readers throw on a bad value
 * and leave it to their caller to drop the record.
 */
#include "src/impl/install_ipc_messages.h"

#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

using nlohmann::json;

std::atomic<int64_t> LastEnvCheckHeartbeat{0};

namespace {
// Not owned: a clock set here must outlive its use. Null stands for the steady clock.
std::atomic<base::StopClock*> env_check_clock{nullptr};
}  // namespace

base::StopClock& EnvCheckClock() {
  base::StopClock* clock = env_check_clock.load();
  return clock ? *clock : base::SteadyStopClock();
}

void SetEnvCheckClock(base::StopClock* clock) { env_check_clock.store(clock); }

void to_json(json& j, const QueryStopDownload& query) {
  j = json::object();
  if (query.channel_id) j["channel_id"] = *query.channel_id;
}

void from_json(const json& j, QueryStopDownload& query) {
  query = QueryStopDownload();
  if (!j.is_object() || !j.contains("channel_id")) return;
  // Parsed text stores 42 as unsigned, but JSON built from a C++ int stores it as signed, so both
  // forms are accepted.
  const json& id = j.at("channel_id");
  // A negative or fractional number is not a channel id.
  const bool whole = id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0);
  if (!whole) throw json::type_error::create(302, "channel_id is not an unsigned integer", &id);
  query.channel_id = id.get<uint64_t>();
}

void to_json(json& j, const CheckEnvironmentResultMessage& message) {
  j = json{{"result", message.result}};
  if (message.msg) j["msg"] = *message.msg;
}

void from_json(const json& j, CheckEnvironmentResultMessage& message) {
  using namespace records_json;
  // Filled aside and moved at the end, so a throw leaves message unchanged.
  CheckEnvironmentResultMessage out;
  out.result = Int32(j.at("result"));
  Optional(j, "msg", out.msg, String);
  message = std::move(out);
}

bool IsAcceptedPseudoProtocol(std::string_view command) {
  return command.starts_with("nuvarel://app/") || command.starts_with("nuvarel://client/");
}
