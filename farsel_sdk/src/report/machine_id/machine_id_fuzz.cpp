// Fuzzes what the machine id reads from outside: descriptor strings that a
// disk reports (decoded, flipped or not) and the text of the profile file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "farsel_sdk/src/report/machine_id/machine_facts.h"
#include "farsel_sdk/src/report/machine_id/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string plain = ZVMacID::FlipAndDecode(text, false);
  const std::string flipped = ZVMacID::FlipAndDecode(text, true);
  if (plain.size() > 255 || flipped.size() > 255) __builtin_trap();
  const ZVMacID::ProfileHashes hashes{"d41d8cd98f00b204e9800998ecf8427e", "", "900150983cd24fb0d6963f7d28e17f72"};
  const ZVMacID::ProfileCheck check = ZVMacID::CheckProfile(std::string(text), hashes);
  if (check.keep && !check.stored_id) __builtin_trap();
  return 0;
}
