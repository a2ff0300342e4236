// Launcher files found on a desktop are anybody's: the parser must refuse or
// read any text, and what it reads must survive being written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/desktop/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::desktop_entry;
  const auto entry = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  const auto again = Parse(Format(*entry));
  if (!again || !(*again == *entry)) std::abort();
  return 0;
}
