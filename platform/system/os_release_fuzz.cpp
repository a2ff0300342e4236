// os-release texts of any shape: the parser answers without reading outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/system/os_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto name = platform::os::PrettyNameOf(text);
  if (name && name->size() > 2 * text.size() + 1) __builtin_trap();
  return 0;
}
