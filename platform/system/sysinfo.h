// Facts of the machine in the Windows model: the processor through CPUID, the
// architecture, the base board, memory and the emulated Windows version.
// Facts the real machine cannot be made to show in a test are pinned in
// machine.json:
//   "windows_version": "10.0.19045"        (absent: 10.0.19045; not "a.b" or
//                                           "a.b.c": the version is unknown)
//   "architecture": "x64"                 what the system reports to us
//   "native_architecture": "ARM64"        the machine under any emulation
//   "virtualization_firmware_enabled": true|false
//   "memory": {"installed_kib": N, "total_bytes": N}   (installed 0: unknown)
//   "base_board": {"manufacturer": "...", "product": "..."} (a non-string
//                                           value reads as "not a string")
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sysinfo {

struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// One CPUID query: leaf and sub-leaf.
using CpuidSource = std::function<CpuidRegs(uint32_t leaf, uint32_t subleaf)>;

// Runs CPUID through the current source: the processor's instruction, or the
// source a test installed. On a processor without CPUID every leaf is zero.
CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf = 0);

// Replaces the CPUID source for its lifetime (tests); sources do not nest
// across threads, install one before the code under test runs.
class ScopedCpuidSource {
 public:
  explicit ScopedCpuidSource(CpuidSource source);
  ~ScopedCpuidSource();
  ScopedCpuidSource(const ScopedCpuidSource&) = delete;
  ScopedCpuidSource& operator=(const ScopedCpuidSource&) = delete;

 private:
  CpuidSource previous_;
};

// Windows' PROCESSOR_ARCHITECTURE_* values.
inline constexpr uint16_t kArchX86 = 0;
inline constexpr uint16_t kArchArm = 5;
inline constexpr uint16_t kArchIa64 = 6;
inline constexpr uint16_t kArchX64 = 9;
inline constexpr uint16_t kArchArm64 = 12;
inline constexpr uint16_t kArchUnknown = 0xFFFF;

// A uname machine name ("x86_64", "aarch64", "i686", "armv7l", "ia64") or a
// Windows name ("x64", "ARM64", "x86", "ARM", "IA64") as an architecture value.
uint16_t ArchitectureFromName(std::string_view name);
// What the system reports to this process (machine.json "architecture", else
// uname).
uint16_t SystemArchitecture();
// The machine's own architecture beneath any emulation (machine.json
// "native_architecture", else the same as SystemArchitecture).
uint16_t NativeArchitecture();

// Whether the firmware leaves hardware virtualization switched on: the kernel
// lists "vmx" or "svm" among the processor flags only then.
bool VirtualizationFirmwareEnabled();
// The same test on a /proc/cpuinfo text.
bool CpuinfoReportsVirtualization(std::string_view cpuinfo);

// Installed memory in KiB, 0 when it cannot be told (the online memory
// blocks of /sys/devices/system/memory).
uint64_t InstalledMemoryKiB();
// Total physical memory usable by the system, in bytes (sysinfo).
uint64_t TotalPhysicalBytes();

struct WindowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};
// The emulated Windows version; nullopt when machine.json pins a value that
// is not a version (the system cannot tell it).
std::optional<WindowsVersion> GetWindowsVersion();
std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text);

// The base board as the firmware tables tell it. nullopt when the machine has
// no such tables (the query fails); a field is nullopt when its value is not
// text.
struct BaseBoard {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};
std::optional<BaseBoard> GetBaseBoard();

// The system's manufacturer as the firmware tables tell it (DMI "sys_vendor";
// machine.json may pin it as "system_manufacturer"); nullopt when the
// machine has no such tables or the value is not text.
std::optional<std::string> GetSystemManufacturer();

// GlobalMemoryStatusEx's physical memory from /proc/meminfo: MemTotal and
// MemAvailable in bytes. nullopt when the file or MemTotal cannot be read; a
// missing MemAvailable (kernels before 3.14) reads as MemFree.
struct MemoryStatus {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
std::optional<MemoryStatus> GetMemoryStatus();
std::optional<MemoryStatus> ParseMeminfo(std::string_view meminfo);

// The processor's name as the kernel shows it ("model name" of the first
// processor in /proc/cpuinfo); nullopt when there is none (ARM kernels list
// no such line).
std::optional<std::string> ProcessorModelName();

}  // namespace platform::sysinfo
