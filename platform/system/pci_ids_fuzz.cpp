// Database texts of any shape: the lookup stays inside the text and answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/system/pci_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t vendor = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint16_t device = static_cast<uint16_t>(data[2] << 8 | data[3]);
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto names = platform::pci::LookupNames(text, vendor, device);
  // A name is always a piece of the text.
  if (names.vendor.size() > text.size() || names.device.size() > text.size()) __builtin_trap();
  return 0;
}
