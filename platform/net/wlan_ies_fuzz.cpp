// Information elements as any access point may send them: the SSID walk
// stays inside the bytes and answers at most 32 of them.
#include <cstddef>
#include <cstdint>

#include "platform/net/wlan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ssid = platform::wlan::SsidFromInformationElements(data, size);
  if (ssid && ssid->size() > 32) __builtin_trap();
  return 0;
}
