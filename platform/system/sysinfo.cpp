/*
 * Gathers facts about the machine, mostly by asking machine::Facts for a pinned value and falling
 * back to the kernel's files or system calls. Fact looks a key up, ReadSmallFile fetches text
 * under the host root, and the parsers work on plain text so that they can run without a machine.
 * CPUID goes through a replaceable source in a mutex-guarded slot, and the installed memory count
 * is cached per host tree. Other facts are read afresh on each call.
 */
#include "platform/system/sysinfo.h"

#include <dirent.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/files/host_files.h"
#include "platform/machine/machine.h"

namespace platform::sysinfo {
namespace {

CpuidRegs HardwareCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  // The raw instruction: a leaf above the processor's highest one answers
  // whatever the processor answers for it, as on Windows' __cpuid.
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The mutex guards the source, which is empty while the hardware instruction is to be used.
struct SourceSlot {
  std::mutex mu;
  CpuidSource source;
};

SourceSlot& Slot() {
  static SourceSlot slot;
  return slot;
}

// Reads a small system file whole (under the host root, see host_files.h);
// nullopt when it cannot be opened.
std::optional<std::string> ReadSmallFile(const char* path, size_t limit = 1 << 20) {
  return host::ReadFile(path, limit);
}

// Takes decimal digits with trailing newlines or spaces: "1\n" gives 1. An empty text, a sign, a
// stray character or a value beyond 64 bits gives nullopt.
std::optional<uint64_t> ParseU64(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer leads into the given object, so callers keep their facts in a local variable while
// they use it. On JSON that is not an object, find returns end and the fact counts as absent.
const nlohmann::json* Fact(const nlohmann::json& facts, const char* key) {
  auto it = facts.find(key);
  return it == facts.end() ? nullptr : &*it;
}

uint16_t UnameArchitecture() {
  utsname u{};
  if (uname(&u) != 0) return kArchUnknown;
  return ArchitectureFromName(u.machine);
}

}  // namespace

CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidSource source;
  {
    // The source is copied under the lock and called after its release, so a source that itself
    // calls Cpuid does not deadlock.
    std::lock_guard lock(Slot().mu);
    source = Slot().source;
  }
  return source ? source(leaf, subleaf) : HardwareCpuid(leaf, subleaf);
}

// The old source is kept for the destructor to put back. Nested scopes must therefore end in
// reverse order, or an outdated source would be restored.
ScopedCpuidSource::ScopedCpuidSource(CpuidSource source) {
  std::lock_guard lock(Slot().mu);
  previous_ = std::move(Slot().source);
  Slot().source = std::move(source);
}

ScopedCpuidSource::~ScopedCpuidSource() {
  std::lock_guard lock(Slot().mu);
  Slot().source = std::move(previous_);
}

uint16_t ArchitectureFromName(std::string_view name) {
  struct Row {
    std::string_view name;
    uint16_t value;
  };
  static constexpr Row kRows[] = {
      {"x86_64", kArchX64},    {"amd64", kArchX64},   {"x64", kArchX64},   {"i386", kArchX86},
      {"i486", kArchX86},      {"i586", kArchX86},    {"i686", kArchX86},  {"x86", kArchX86},
      {"aarch64", kArchArm64}, {"arm64", kArchArm64}, {"ia64", kArchIa64}, {"arm", kArchArm},
  };
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Names match whole, after folding ASCII capitals: "ARM64" becomes "arm64" and gives kArchArm64.
  // Only the "armv" family below is matched by prefix, and it needs at least one character more.
  for (const Row& row : kRows) {
    if (lower == row.name) return row.value;
  }
  // armv6l, armv7l, armv8l (a 32-bit system on a 64-bit processor) ...
  if (lower.size() > 4 && lower.starts_with("armv")) return kArchArm;
  return kArchUnknown;
}

uint16_t SystemArchitecture() {
  const auto facts = machine::Facts();
  // A pinned string decides even when it is no known name: the answer is then kArchUnknown, not
  // what uname says.
  if (const auto* f = Fact(facts, "architecture"); f && f->is_string()) {
    return ArchitectureFromName(f->get<std::string>());
  }
  return UnameArchitecture();
}

uint16_t NativeArchitecture() {
  const auto facts = machine::Facts();
  if (const auto* f = Fact(facts, "native_architecture"); f && f->is_string()) {
    return ArchitectureFromName(f->get<std::string>());
  }
  // The fallback honours a pinned "architecture" too, so pinning that key alone changes both
  // answers.
  return SystemArchitecture();
}

bool CpuinfoReportsVirtualization(std::string_view cpuinfo) {
  std::istringstream in{std::string(cpuinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // "flags\t\t: fpu vme ... vmx ..." on x86.
    if (!line.starts_with("flags")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    while (words >> word) {
      // Whole words only, and a "vmx flags" line is not looked at, since it does not start with
      // "flags".
      if (word == "vmx" || word == "svm") return true;
    }
  }
  return false;
}

bool VirtualizationFirmwareEnabled() {
  const auto facts = machine::Facts();
  if (const auto* f = Fact(facts, "virtualization_firmware_enabled"); f && f->is_boolean()) {
    return f->get<bool>();
  }
  const auto text = ReadSmallFile("/proc/cpuinfo", 16u << 20);
  return text && CpuinfoReportsVirtualization(*text);
}

namespace {

// Online memory blocks times the block size.
uint64_t CountInstalledMemoryKiB() {
  // The size is hexadecimal without a prefix: "8000000" is 134217728 bytes, or 128 MiB. With 64
  // blocks online the result is 64 * 134217728 / 1024 = 8388608 KiB, or 8 GiB. A size that is
  // missing, malformed or zero makes the whole count 0.
  const auto block = ReadSmallFile("/sys/devices/system/memory/block_size_bytes");
  if (!block) return 0;
  std::string hex = *block;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  uint64_t block_bytes = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), block_bytes, 16);
  if (ec != std::errc() || p != hex.data() + hex.size() || block_bytes == 0) return 0;
  DIR* d = opendir(host::Path("/sys/devices/system/memory").c_str());
  if (!d) return 0;
  uint64_t online = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    // Blocks are named "memory" plus a number; the bare word and other entries such as the block
    // size file are passed over.
    if (!name.starts_with("memory") || name.size() == 6) continue;
    const std::string path = std::string("/sys/devices/system/memory/") + e->d_name + "/online";
    const auto state = ReadSmallFile(path.c_str(), 64);
    if (state && ParseU64(*state) == 1) ++online;
  }
  closedir(d);
  return online * block_bytes / 1024;
}

}  // namespace

uint64_t InstalledMemoryKiB() {
  const auto facts = machine::Facts();
  // The pin is looked up before the cache on each call, so it takes effect even after a count was
  // stored. A pinned 0 is returned as it stands.
  if (const auto* m = Fact(facts, "memory"); m && m->is_object()) {
    if (const auto* f = Fact(*m, "installed_kib"); f && f->is_number_unsigned()) {
      return f->get<uint64_t>();
    }
  }
  // Installed memory does not change while we run, and counting the online
  // blocks reads a few hundred files (milliseconds, twice at start-up: the
  // report's common keys and the first web-API request). Kept per host tree.
  static std::mutex cache_mutex;
  // The map is never destroyed, so a call during program exit still finds it alive.
  static auto* cache = new std::map<std::string, uint64_t>();
  const std::string tree = host::Path("/sys/devices/system/memory").string();
  // Held during the count as well, so a second caller waits for the first result instead of
  // counting again.
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (const auto it = cache->find(tree); it != cache->end()) return it->second;
  const uint64_t kib = CountInstalledMemoryKiB();
  // A failed count is not stored, so the next call tries again.
  if (kib != 0) cache->emplace(tree, kib);
  return kib;
}

uint64_t TotalPhysicalBytes() {
  const auto facts = machine::Facts();
  if (const auto* m = Fact(facts, "memory"); m && m->is_object()) {
    if (const auto* f = Fact(*m, "total_bytes"); f && f->is_number_unsigned()) {
      return f->get<uint64_t>();
    }
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. The cast comes before the product, which could
  // overflow where unsigned long has 32 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text) {
  WindowsVersion v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.build};
  size_t index = 0;
  while (true) {
    if (index == 3) return std::nullopt;
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 10) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[index], 10);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index < 2) return std::nullopt;
  return v;
}

std::optional<WindowsVersion> GetWindowsVersion() {
  const auto facts = machine::Facts();
  // Only an absent key gives the default version; a pin of another type makes the version unknown.
  if (const auto* f = Fact(facts, "windows_version")) {
    if (!f->is_string()) return std::nullopt;
    return ParseWindowsVersion(f->get<std::string>());
  }
  return WindowsVersion{10, 0, 19045};
}

std::optional<BaseBoard> GetBaseBoard() {
  const auto facts = machine::Facts();
  // A pinned object replaces the firmware tables entirely: a field missing from it stays nullopt
  // and is not filled from the DMI files.
  if (const auto* b = Fact(facts, "base_board")) {
    if (!b->is_object()) return std::nullopt;
    BaseBoard board;
    if (const auto* m = Fact(*b, "manufacturer"); m && m->is_string()) board.manufacturer = m->get<std::string>();
    if (const auto* p = Fact(*b, "product"); p && p->is_string()) board.product = p->get<std::string>();
    return board;
  }
  // The folder is opened only to tell a machine without tables, where the query fails, from one
  // where a single file cannot be read, which leaves just that field nullopt.
  DIR* d = opendir(host::Path("/sys/class/dmi/id").c_str());
  if (!d) return std::nullopt;
  closedir(d);
  auto read = [](const char* path) -> std::optional<std::string> {
    auto text = ReadSmallFile(path, 4096);
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
  };
  BaseBoard board;
  board.manufacturer = read("/sys/class/dmi/id/board_vendor");
  board.product = read("/sys/class/dmi/id/board_name");
  return board;
}

std::optional<std::string> GetSystemManufacturer() {
  const auto facts = machine::Facts();
  // As with the base board, a pin of the wrong type gives nullopt and does not fall back to the
  // DMI file.
  if (const auto* m = Fact(facts, "system_manufacturer")) {
    if (!m->is_string()) return std::nullopt;
    return m->get<std::string>();
  }
  auto text = ReadSmallFile("/sys/class/dmi/id/sys_vendor", 4096);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// Works line by line: "MemTotal:       16384 kB" gives 16384 << 10 = 16777216 bytes. Lines that do
// not parse are skipped rather than failing the whole text, and if a key repeats, its last good
// line counts.
std::optional<MemoryStatus> ParseMeminfo(std::string_view meminfo) {
  std::optional<uint64_t> total, available, free;
  std::istringstream lines{std::string(meminfo)};
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const size_t unit = value.find(' ');
    const std::string_view number = value.substr(0, unit);
    const std::string_view suffix = unit == std::string_view::npos ? std::string_view() : value.substr(unit + 1);
    uint64_t kib = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), kib, 10);
    // A number without a unit passes and is taken as KiB; any unit other than "kB" drops the line.
    if (ec != std::errc() || p != number.data() + number.size() || (suffix != "kB" && !suffix.empty())) continue;
    // The kernel counts in KiB; no real machine comes near 2^54 KiB.
    if (kib > (UINT64_MAX >> 10)) continue;
    if (key == "MemTotal") total = kib << 10;
    if (key == "MemAvailable") available = kib << 10;
    if (key == "MemFree") free = kib << 10;
  }
  if (!total) return std::nullopt;
  // Without MemAvailable and MemFree the available amount is 0, while a missing total fails the
  // parse.
  return MemoryStatus{*total, available ? *available : free.value_or(0)};
}

std::optional<MemoryStatus> GetMemoryStatus() {
  const auto text = ReadSmallFile("/proc/meminfo", 64u << 10);
  if (!text) return std::nullopt;
  return ParseMeminfo(*text);
}

std::optional<std::string> ProcessorModelName() {
  const auto text = ReadSmallFile("/proc/cpuinfo", 16u << 20);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // The longer prefix keeps out the separate "model" line, which holds a number. The first match
    // with a colon is returned at once, even when its name is empty.
    if (!line.starts_with("model name")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 1);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    return name;
  }
  return std::nullopt;
}

}  // namespace platform::sysinfo
