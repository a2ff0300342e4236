// The text of the process table is outside input: every parser must take
// any bytes without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/process/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::procfs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseSystemStat(text);
  ParseStat(text);
  ParseStatusUid(text);
  ParseKbField(text, "Private_Dirty");
  ParseIo(text);
  return 0;
}
