// What machine the installer runs on, and a few file-system services: its own
// executable, the processor (CPUID), the Windows version, the architecture,
// hardware virtualization and Hyper-V, the base board, the hardware record,
// special folders, resources written out to files, folder chains.
// Nothing here logs or throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/resources.h"

namespace base {

// CPU vendor codes: 0 unknown (no basic leaf above 0), 1 Intel, 2 AMD,
// 3 any other vendor, 4 Qualcomm (never produced here).
inline constexpr std::array<const char*, 5> kCpuVendorNames = {"Unknown", "Intel", "AMD", "Other", "Qualcomm"};

// The nine Hyper-V driver files, relative to the Windows folder.
inline constexpr std::array<const char16_t*, 9> kHyperVDriverFiles = {
    u"System32\\drivers\\storvsp.sys", u"System32\\drivers\\vdrvroot.sys", u"System32\\drivers\\vhdparser.sys",
    u"System32\\drivers\\vhdmp.sys",   u"System32\\drivers\\VmsProxy.sys", u"System32\\drivers\\vmswitch.sys",
    u"System32\\drivers\\vpcivsp.sys", u"System32\\drivers\\Vid.sys",      u"System32\\drivers\\vmbusr.sys"};

// The machine part of the environment record.
struct HardwareRecord {
  int32_t cpu_count = 0;             // logical processors
  int32_t memory = 0;                // installed physical memory, GiB
  std::string architecture;          // GetArchitectureName(false)
  std::string machine_architecture;  // GetArchitectureName(true)
  std::string cpu_vendor;            // kCpuVendorNames entry
  std::string cpu_brand;             // GetCpuBrand
  std::string os_version;            // GetOsVersionString
};

// This executable's full Windows path, and its file name (the text after the
// last '\' or '/'; empty when the path ends with one).
std::u16string GetExePath();
std::u16string GetExeFileName();
// The file-name rule of GetExeFileName on a given path.
std::u16string ExeFileNameOf(std::u16string_view path);

// The processor's brand string (CPUID 0x80000002..4), at most 48 characters,
// up to its first NUL, untrimmed.
std::string GetCpuBrand();
void GetCpuInfo(int32_t* vendor, std::string* brand);

// "major.minor.build" of the Windows version; empty when it cannot be told.
std::string GetOsVersionString();

// PROCESSOR_ARCHITECTURE_* of the system; with native_test, 12 (ARM64) when
// the machine beneath an emulated process is ARM64.
uint16_t GetNativeMachine(bool native_test);
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetArchitectureName(bool native_test);

// Computed once per process: 1 supported, 0 not, -1 neither Intel nor AMD.
int32_t IsCpuVirtualizationSupported();
// Computed once per process: 1 when Hyper-V runs beneath us with the
// partition privilege bit 11, else 0.
int32_t IsHyperVActive();
// 1, 0 or -1, from the two above and the firmware switch, on every call.
int32_t IsVirtualizationUsable();
// 1 when Hyper-V is active on a Windows newer than 10.0.17763 and one of its
// driver files is missing under the Windows folder ("SystemRoot", else
// "C:\Windows"); else 0.
int32_t IsHyperVComponentMissing();

// Fills the process-wide base-board maker (cleaned of line feeds, spaces and
// the word "Manufacturer").
void GetBaseBoardManufacturer();
// The maker filled so far (empty before GetBaseBoardManufacturer).
std::string BaseBoardManufacturer();
// The maker, "-" and the board's product; the maker alone when the board
// cannot be queried.
std::string GetBaseBoardInfo();
// The maker alone, filled once per process: what the start-up environment
// report sends (the report server reads that key as the maker).
std::string GetBaseBoardMaker();

HardwareRecord GetHardwareRecord();

// SHGetFolderPath for a CSIDL: the folder's path, or nullopt.
std::optional<std::u16string> GetSpecialFolderPath(int32_t csidl);
// The same through a process-wide cache that holds only successes.
std::u16string GetSpecialFolderCached(int32_t csidl);

// Windows error codes answered by ExtractResourceToFile.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorResourceDataNotFound = 1812;
inline constexpr uint32_t kErrorResourceNameNotFound = 1814;

// Writes a resource of the module out to a file, creating missing parent
// folders. 0 on success; a missing resource (1814), an empty one (1812) and
// bad arguments (87) are failures. The file is written beside its target and
// renamed over it: a link at the target is never followed, and a target that
// is not a regular file of this user is left alone (5).
uint32_t ExtractResourceToFile(platform::resources::ModuleHandle module, const platform::resources::ResourceId& name,
                               std::u16string_view path, const platform::resources::ResourceId& type);

// True when the path exists (as anything); otherwise creates the folder chain
// and answers whether that worked.
bool CreateDirectories(std::u16string_view path);
// True for files and folders alike.
bool FileExists(std::u16string_view path);

namespace system_info_internal {
// The uncached computations behind the once-per-process values.
int32_t ComputeCpuVirtualizationSupport();
int32_t ComputeHyperVActive();
int32_t VirtualizationUsable(int32_t hyperv_active, int32_t cpu_support);
// Installed GiB: installed KiB >> 20 when non-zero, else total bytes / 2^30
// rounded up.
int32_t MemoryGiB(uint64_t installed_kib, uint64_t total_bytes);
// The base-board maker's clean-up.
std::string CleanManufacturer(std::string text);
}  // namespace system_info_internal

}  // namespace base
