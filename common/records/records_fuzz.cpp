// Stored and received records on arbitrary JSON: reading never fails other
// than by the JSON library's exception, and a record that was read writes a
// text that reads back to the same record. The support group's reply gives
// decimal digits and a web link, or keeps what was there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/records/app_install_state.h"
#include "common/records/client_update_info.h"
#include "common/records/env_info.h"
#include "common/records/kovo_group_reply.h"

namespace {

template <typename Record>
void RoundTrip(const nlohmann::json& input) {
  Record record;
  try {
    record = input.get<Record>();
  } catch (const nlohmann::json::exception&) {
    return;  // the caller's documented fallback
  }
  const nlohmann::json once = record;
  Record again;
  try {
    again = once.get<Record>();
  } catch (const nlohmann::json::exception&) {
    std::abort();  // what we wrote must read back
  }
  if (nlohmann::json(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json input = nlohmann::json::parse(text, nullptr, false);
  if (input.is_discarded()) return 0;
  RoundTrip<AppInstallState>(input);
  RoundTrip<data::ClientUpdateInfo>(input);
  RoundTrip<EnvInfo>(input);

  const std::string kept = "kept";
  std::string number = kept;
  std::string link = kept;
  try {
    data::ReadKovoGroupReply(input, &number, &link);
  } catch (const nlohmann::json::exception&) {
  }
  if (number != kept && (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)) std::abort();
  if (link != kept && ((link.rfind("https://", 0) != 0 && link.rfind("http://", 0) != 0) || number == kept)) {
    std::abort();
  }
  return 0;
}
