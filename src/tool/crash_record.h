// Crash records left by the crash filter (crash_filter.h), read at the next
// start. A record is a short text that the signal handler wrote:
//
//   version 1.2.3.4            the crashed installer's version
//   signal 11
//   time 1765600000123         the crash's wall-clock time, milliseconds
//                              since 1970 UTC (absent in older records)
//   address 0x55d0c0de1234     the faulting instruction
//   module NuvarelInstaller|0x55d0c0d00000   its module and the module's base
//   frame NuvarelInstaller|926260            up to 8 lines: module|offset
//   end
//
// Each complete record becomes one "installer_crash" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/report/reporter.h"

struct CrashRecord {
  std::string version;
  int32_t signal = 0;
  uint64_t time_ms = 0;  // 0 when the record has no time
  uint64_t address = 0;
  std::string module;  // of the address; "Unknown" outside every module
  uint64_t base = 0;
  std::vector<std::string> frames;  // "module|offset", at most 8
};

// Records larger than this are not read.
inline constexpr uint64_t kMaxCrashRecordBytes = 8192;

// Strict: every line is one of the keys above in that order, the record ends
// with "end"; nullopt otherwise (a record cut short, a foreign file).
std::optional<CrashRecord> ParseCrashRecord(std::string_view text);

// The event's parameters: "code" (the signal), "type" "1",
// "installer_version", "extra_code" "module|0xbase|0xaddress",
// "detail_code_0".. for the frames and, when the record has it, "crash_time"
// (the crash's time in milliseconds since 1970 UTC: the event itself is sent
// at a later start). The installer's common keys are not added.
nuvarel_report::Params CrashReportParams(const CrashRecord& record);

// Reports "installer_crash" for every record in folder whose process has
// ended, and removes those files (and the empty ones of processes that ended
// without a crash). Files of running installers are left alone. Answers the
// number of events reported.
int ReportPendingCrashes(std::u16string_view folder);
