// The report protocol as the collector reads and answers it: a request frame
// decoded down to its events, and a response frame carrying a verdict.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_collector/collector_crypto.h"

namespace fake_collector {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One event as it arrived.
struct ReceivedEvent {
  int connection = 0;  // number of the connection that brought it (1 for the first)
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  int32_t protocol = 0;
  std::string event_code;
  int64_t event_time = 0;
  Pairs params;  // as on the wire (values escaped), in wire order
  Pairs header;  // the envelope's header entries, in wire order
  std::string frs_key;

  // {"connection", "app_key", "event_code", "event_time", "frs_key",
  //  "params": {...}}; bytes that are not UTF-8 become U+FFFD.
  nlohmann::json ToJson() const;
};

struct DecodedRequest {
  std::string session_key;  // the 16 characters recovered from "frs_key"
  std::vector<ReceivedEvent> events;
};

// A whole request frame: length, envelope, CR LF; the session key from the
// header's "frs_key"; the body decrypted, its padding checked, gunzipped and
// read as the request with its events. None with the reason in error.
std::optional<DecodedRequest> DecodeRequestFrame(const KeyPair& keys, std::string_view frame, std::string* error);

// A response frame whose verdict (common.ResponsePackage in the attribute
// "detail") has the result code, encrypted under the session key.
std::optional<std::string> EncodeResponseFrame(std::string_view session_key, int32_t result);

}  // namespace fake_collector
