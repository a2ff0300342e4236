/*
 * Turns the text files left by crashed installer processes into report events.
 * ReportPendingCrashes walks the record folder, takes the lock on each matching file, reads and
 * removes it, then passes the text to ParseCrashRecord. What parses goes through CrashReportParams
 * to the reporter; a damaged record is only logged. The parser is strict and works by line
 * position, so a half-written file yields no event rather than a partial one.
 */
#include "src/tool/crash_record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/files/lock_file.h"
#include "platform/files/winpath.h"

namespace {

constexpr size_t kMaxRecordFrames = 8;
constexpr size_t kMaxVersion = 63;

template <typename T>
bool ParseNumber(std::string_view text, T* value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  // The whole text must be used up: "17x" parses as 17 but stops at the x and is refused, as is a
  // number too large for T.
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParsePointer(std::string_view text, uint64_t* value) {
  // from_chars does not accept a "0x" prefix in base 16, so it is required here and cut off before
  // parsing.
  if (text.substr(0, 2) != "0x") return false;
  return ParseNumber(text.substr(2), value, 16);
}

// "name|tail": the name is everything before the last '|' and not empty.
bool SplitModule(std::string_view text, std::string_view* name, std::string_view* tail) {
  // Searching from the end lets a module name contain a bar: "a|b.so|16" gives the name "a|b.so"
  // and the tail "16".
  const size_t bar = text.rfind('|');
  if (bar == std::string_view::npos || bar == 0) return false;
  *name = text.substr(0, bar);
  *tail = text.substr(bar + 1);
  return true;
}

// "NuvarelInstaller-<pid>.crash"
bool IsRecordName(std::u16string_view name) {
  constexpr std::u16string_view kPrefix = u"NuvarelInstaller-";
  constexpr std::u16string_view kSuffix = u".crash";
  // The name must be longer than prefix and suffix together, which demands at least one digit and
  // keeps the length computed for the loop below from wrapping.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  for (char16_t c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

}  // namespace

std::optional<CrashRecord> ParseCrashRecord(std::string_view text) {
  if (text.size() > kMaxCrashRecordBytes || text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // version, signal, time (in newer records), address, module, frames, end
  if (lines.size() < 5 || lines.size() > 6 + kMaxRecordFrames || lines.back() != "end") return std::nullopt;
  auto value_of = [](std::string_view line, std::string_view key, std::string_view* value) {
    if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
    *value = line.substr(key.size() + 1);
    return true;
  };
  CrashRecord record;
  std::string_view value, name, tail;
  if (!value_of(lines[0], "version", &value) || value.size() > kMaxVersion) return std::nullopt;
  record.version = std::string(value);
  if (!value_of(lines[1], "signal", &value) || !ParseNumber(value, &record.signal) || record.signal <= 0 ||
      record.signal > 64) {
    return std::nullopt;
  }
  // Index of the address line: 2 without a time line, 3 with one. The later positions are counted
  // from it.
  size_t next = 2;
  if (value_of(lines[next], "time", &value)) {
    if (!ParseNumber(value, &record.time_ms) || record.time_ms == 0) return std::nullopt;
    ++next;
  }
  // The earlier limit allows for a time line, so 14 lines without one would pass it with nine
  // frames. Counted from next, the range is 5 to 13 lines without a time and 6 to 14 with it,
  // which also keeps the fixed indexes below in range.
  if (lines.size() < next + 3 || lines.size() > next + 3 + kMaxRecordFrames) return std::nullopt;
  if (!value_of(lines[next], "address", &value) || !ParsePointer(value, &record.address)) return std::nullopt;
  if (!value_of(lines[next + 1], "module", &value) || !SplitModule(value, &name, &tail) ||
      !ParsePointer(tail, &record.base)) {
    return std::nullopt;
  }
  record.module = std::string(name);
  // Stops before the last line, already known to be "end".
  for (size_t i = next + 2; i + 1 < lines.size(); ++i) {
    uint64_t offset = 0;
    if (!value_of(lines[i], "frame", &value) || !SplitModule(value, &name, &tail) || !ParseNumber(tail, &offset)) {
      return std::nullopt;
    }
    // The offset was parsed only to check it; the frame is kept as its original "module|offset"
    // text.
    record.frames.emplace_back(value);
  }
  return record;
}

nuvarel_report::Params CrashReportParams(const CrashRecord& record) {
  nuvarel_report::Params params = {
      {"code", std::to_string(record.signal)},
      {"type", "1"},
      {"installer_version", record.version},
      {"extra_code", fmt::format("{}|{:#x}|{:#x}", record.module, record.base, record.address)},
  };
  for (size_t i = 0; i < record.frames.size(); ++i) params["detail_code_" + std::to_string(i)] = record.frames[i];
  if (record.time_ms != 0) params["crash_time"] = std::to_string(record.time_ms);
  return params;
}

int ReportPendingCrashes(std::u16string_view folder) {
  int reported = 0;
  for (const auto& name : platform::fs::ListDirectory(folder)) {
    if (!IsRecordName(name)) continue;
    const std::u16string path = platform::winpath::Join(folder, name);
    const int fd = platform::fs::Open(path, O_RDONLY);
    if (fd < 0) continue;
    // A running installer holds the lock on its own file; the kernel
    // released it if that process has ended.
    if (!platform::fs::TryFileLock(fd, LOCK_EX)) {
      ::close(fd);
      continue;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reading stops once the text exceeds the limit, so at most 12288 bytes are held, and the
    // parser then refuses the oversized text.
    while (text.size() <= kMaxCrashRecordBytes && (n = ::read(fd, buffer, sizeof(buffer))) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    // Removed while still locked, so no other start reads it too.
    platform::fs::Remove(path);
    ::close(fd);
    if (text.empty()) continue;  // that process ended without crashing
    const auto record = ParseCrashRecord(text);
    if (!record) {
      LogCallSite("unreadable crash record {} removed")(base::WideToUtf8(name));
      continue;
    }
    LogCallSite("Crash detected! signal {}, Address: {:#x}, Module: {} Base: {:#x}, frames {}")(
        record->signal, record->address, record->module, record->base, record->frames.size());
    nuvarel_report::Reporter::GetInstance()->Report("installer_crash", CrashReportParams(*record));
    ++reported;
  }
  return reported;
}
