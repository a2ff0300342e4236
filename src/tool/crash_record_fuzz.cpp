// Crash record files of any shape: the parser answers without reading
// outside the text, and what it accepts turns into event parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/tool/crash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = ParseCrashRecord(text);
  if (!record) return 0;
  if (record->frames.size() > 8 || record->signal <= 0 || record->signal > 64) __builtin_trap();
  const auto params = CrashReportParams(*record);
  if (params.size() != 4 + record->frames.size() + (record->time_ms != 0 ? 1 : 0)) __builtin_trap();
  return 0;
}
