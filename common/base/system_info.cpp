/*
 * Answers questions about the machine by reading CPUID leaves and the platform layer, and turns
 * the raw values into codes, names and sizes. The virtualization answers are built in layers:
 * uncached computations take the registers apart, once-per-process getters keep their first
 * result, and the usability and missing-component checks combine those with values read afresh.
 * The base-board maker and the special-folder paths are process-wide state, each behind its own
 * lock. Resource extraction is a separate path that prepares a temporary file completely before it
 * gives it the target's name.
 */
#include "common/base/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "common/base/encoding.h"
#include "platform/access/who_may_change.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/winpath.h"
#include "platform/process/process_info.h"
#include "platform/system/sysinfo.h"

namespace base {
namespace {

using platform::sysinfo::Cpuid;
using platform::sysinfo::CpuidRegs;

// Compares twelve characters with three registers, four bytes each, leaving out the NUL of each
// literal. The flag picks the register order: EBX, EDX, ECX for the processor vendor in leaf 0, or
// EBX, ECX, EDX for the hypervisor vendor.
bool Spells(const CpuidRegs& r, const char (&a)[5], const char (&b)[5], const char (&c)[5], bool ebx_edx_ecx) {
  uint32_t x = 0, y = 0, z = 0;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  std::memcpy(&z, c, 4);
  return ebx_edx_ecx ? (r.ebx == x && r.edx == y && r.ecx == z) : (r.ebx == x && r.ecx == y && r.edx == z);
}

bool IsIntel(const CpuidRegs& leaf0) { return Spells(leaf0, "Genu", "ineI", "ntel", true); }
bool IsAmd(const CpuidRegs& leaf0) { return Spells(leaf0, "Auth", "enti", "cAMD", true); }

// The reference is to shared state: hold BaseBoardMutex() for as long as it is read or written.
std::string& BaseBoardMaker() {
  static std::string maker;
  return maker;
}
std::mutex& BaseBoardMutex() {
  static std::mutex mu;
  return mu;
}

// The search goes on from the cut and never steps back, so text that the cut joins is kept:
// "ManuManufacturerfacturer" loses its middle and ends as "Manufacturer".
void RemoveAll(std::string& text, std::string_view what) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
}

std::u16string WindowsFolder() {
  // GetEnvironmentVariableW into 260 characters: a longer value does not fit.
  const char* v = std::getenv("SystemRoot");
  // An unset or empty variable, or one of 260 or more UTF-16 units, gives the fixed folder; 259
  // units still pass.
  if (v && *v) {
    std::u16string w = Utf8ToWide(v);
    if (w.size() < 260) return w;
  }
  return u"C:\\Windows";
}

// Takes errno right after the failed call, before another call can overwrite it. EEXIST is what
// the exclusive open reports for a taken name; codes not listed become a write fault.
uint32_t ErrnoToWindows(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EEXIST:
    case EISDIR:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    default:
      return kErrorWriteFault;
  }
}

// write() may take only part of the data, so the loop goes on from what is done and repeats a call
// interrupted by a signal. On false, errno still holds the cause for the caller.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace system_info_internal {

int32_t ComputeCpuVirtualizationSupport() {
  const CpuidRegs leaf0 = Cpuid(0);
  if (IsIntel(leaf0)) return static_cast<int32_t>((Cpuid(1).ecx >> 5) & 1);         // VMX
  if (IsAmd(leaf0)) return static_cast<int32_t>((Cpuid(0x80000001).ecx >> 2) & 1);  // SVM
  return -1;
}

int32_t ComputeHyperVActive() {
  // The hypervisor leaves from 0x40000000 on are read only once bit 31 says that a hypervisor is
  // present.
  if (!(Cpuid(1).ecx & 0x80000000u)) return 0;  // no hypervisor
  const CpuidRegs vendor = Cpuid(0x40000000);
  // EAX is the highest hypervisor leaf, compared as signed: 0x4000000B passes, while 0x80000005
  // turns negative and is refused like 0x40000004.
  if (static_cast<int32_t>(vendor.eax) <= 0x40000004 || !Spells(vendor, "Micr", "osof", "t Hv", false)) {
    return 0;
  }
  if (Cpuid(0x40000001).eax != 0x31237648u) return 0;  // "Hv#1"
  return (Cpuid(0x40000003).ebx & 0x800u) ? 1 : 0;
}

// An active Hyper-V settles the answer even for an unknown processor vendor. Otherwise -1 is
// passed on, and the firmware switch is asked only when the processor has the feature.
int32_t VirtualizationUsable(int32_t hyperv_active, int32_t cpu_support) {
  if (hyperv_active == 1) return 1;
  if (cpu_support == -1) return -1;
  return (cpu_support == 1 && platform::sysinfo::VirtualizationFirmwareEnabled()) ? 1 : 0;
}

int32_t MemoryGiB(uint64_t installed_kib, uint64_t total_bytes) {
  // 2^20 KiB make one GiB and the shift drops the rest: 16777216 + 1048575 KiB is still 16.
  if (installed_kib != 0) return static_cast<int32_t>(installed_kib >> 20);
  const uint64_t gib = uint64_t{1} << 30;
  // Adding one for a remainder rounds up without a sum that could overflow: 15.9 GiB is 15 whole
  // ones plus a rest, so 16.
  return static_cast<int32_t>(total_bytes / gib + (total_bytes % gib ? 1 : 0));
}

std::string CleanManufacturer(std::string text) {
  // Spaces go before the word, so a "Manu facturer" split by one is joined first and then removed
  // too.
  RemoveAll(text, "\n");
  RemoveAll(text, " ");
  RemoveAll(text, "Manufacturer");
  return text;
}

}  // namespace system_info_internal

std::u16string GetExePath() { return platform::process_info::ExecutablePath(); }

std::u16string ExeFileNameOf(std::u16string_view path) {
  const size_t sep = path.find_last_of(u"\\/");
  if (sep == std::u16string_view::npos) {
    // A bare drive ("C:") has no file name; anything else is one.
    return (path.size() == 2 && path[1] == u':') ? std::u16string() : std::u16string(path);
  }
  // With the separator at the very end, sep + 1 equals the length, for which substr gives an empty
  // text.
  return std::u16string(path.substr(sep + 1));
}

std::u16string GetExeFileName() { return ExeFileNameOf(GetExePath()); }

std::string GetCpuBrand() {
  // The 49th byte stays zero and ends the string when the three leaves fill all 48 characters.
  char buf[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidRegs r = Cpuid(0x80000002u + i);
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(buf + 16 * i, regs, 16);
  }
  return std::string(buf);
}

void GetCpuInfo(int32_t* vendor, std::string* brand) {
  if (brand) *brand = GetCpuBrand();
  const CpuidRegs leaf0 = Cpuid(0);
  int32_t code = 3;
  // This test comes before the vendor texts: a leaf 0 without a positive highest leaf gives 0 even
  // when it spells a known vendor. Either output pointer may be null.
  if (static_cast<int32_t>(leaf0.eax) <= 0) {
    code = 0;
  } else if (IsIntel(leaf0)) {
    code = 1;
  } else if (IsAmd(leaf0)) {
    code = 2;
  }
  if (vendor) *vendor = code;
}

std::string GetOsVersionString() {
  const auto v = platform::sysinfo::GetWindowsVersion();
  if (!v) return {};
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build & 0xFFFF);
}

uint16_t GetNativeMachine(bool native_test) {
  // ARM64 is the only native architecture that overrides the system's answer; an x86 system on an
  // x64 machine stays x86.
  if (native_test && platform::sysinfo::NativeArchitecture() == platform::sysinfo::kArchArm64) {
    return platform::sysinfo::kArchArm64;
  }
  return platform::sysinfo::SystemArchitecture();
}

std::string GetArchitectureName(bool native_test) {
  switch (GetNativeMachine(native_test)) {
    case 0:
      return "x86";
    case 5:
      return "ARM";
    case 6:
      return "IA64";
    case 9:
      return "x64";
    case 12:
      return "ARM64";
    default:
      return "Unknown";
  }
}

int32_t IsCpuVirtualizationSupported() {
  static std::once_flag once;
  static int32_t value = -1;
  // Concurrent first callers wait here for the one computation; a CPUID source changed afterwards
  // has no effect on the value.
  std::call_once(once, [] { value = system_info_internal::ComputeCpuVirtualizationSupport(); });
  return value;
}

int32_t IsHyperVActive() {
  static std::once_flag once;
  static int32_t value = 0;
  std::call_once(once, [] { value = system_info_internal::ComputeHyperVActive(); });
  return value;
}

int32_t IsVirtualizationUsable() {
  if (IsHyperVActive() == 1) return 1;
  // The active case has already returned, so 0 is passed for Hyper-V.
  return system_info_internal::VirtualizationUsable(0, IsCpuVirtualizationSupported());
}

int32_t IsHyperVComponentMissing() {
  if (IsHyperVActive() != 1) return 0;
  const auto v = platform::sysinfo::GetWindowsVersion();
  if (!v) return 0;
  // The parts are compared in order of weight: 10.1.0 is newer through its minor number although
  // its build is 0, and 10.0.17763 itself is not.
  const bool newer = v->major > 10 || (v->major == 10 && (v->minor > 0 || v->build > 17763));
  if (!newer) return 0;
  const std::u16string windows = WindowsFolder();
  for (const char16_t* file : kHyperVDriverFiles) {
    if (!platform::fs::Exists(windows + u"\\" + file)) return 1;
  }
  return 0;
}

void GetBaseBoardManufacturer() {
  std::string text;
  if (const auto board = platform::sysinfo::GetBaseBoard(); board && board->manufacturer) {
    text = *board->manufacturer;
  }
  // The board is queried before the lock is taken. A failed query or a missing maker stores an
  // empty text over an earlier one.
  std::lock_guard lock(BaseBoardMutex());
  BaseBoardMaker() = system_info_internal::CleanManufacturer(std::move(text));
}

std::string BaseBoardManufacturer() {
  std::lock_guard lock(BaseBoardMutex());
  return BaseBoardMaker();
}

std::string GetBaseBoardMaker() {
  static std::once_flag once;
  // Only the first call fills the maker here, but a direct GetBaseBoardManufacturer() can still
  // replace it, and the return below then gives the newer text.
  std::call_once(once, [] { GetBaseBoardManufacturer(); });
  return BaseBoardManufacturer();
}

std::string GetBaseBoardInfo() {
  const std::string maker = GetBaseBoardMaker();
  const auto board = platform::sysinfo::GetBaseBoard();
  if (!board) return maker;
  // A board without a product still gets the dash, so the result ends in "-".
  return maker + "-" + board->product.value_or("");
}

HardwareRecord GetHardwareRecord() {
  HardwareRecord r;
  r.cpu_count = static_cast<int32_t>(std::thread::hardware_concurrency());
  r.memory =
      system_info_internal::MemoryGiB(platform::sysinfo::InstalledMemoryKiB(), platform::sysinfo::TotalPhysicalBytes());
  r.architecture = GetArchitectureName(false);
  r.machine_architecture = GetArchitectureName(true);
  int32_t vendor = 0;
  GetCpuInfo(&vendor, &r.cpu_brand);
  // GetCpuInfo yields 0 to 3, which stays inside the five names.
  r.cpu_vendor = kCpuVendorNames[static_cast<size_t>(vendor)];
  r.os_version = GetOsVersionString();
  return r;
}

std::optional<std::u16string> GetSpecialFolderPath(int32_t csidl) {
  return platform::special_folders::FolderPath(csidl);
}

std::u16string GetSpecialFolderCached(int32_t csidl) {
  static std::shared_mutex mu;
  static std::map<int32_t, std::u16string> cache;
  {
    std::shared_lock lock(mu);
    if (auto it = cache.find(csidl); it != cache.end()) return it->second;
  }
  // The query runs without a lock, so two threads may both ask for the same folder. A failure
  // comes back as an empty text and is asked again next time.
  std::u16string path = GetSpecialFolderPath(csidl).value_or(std::u16string());
  if (!path.empty()) {
    std::unique_lock lock(mu);
    cache.emplace(csidl, path);  // the first stored text stays
  }
  return path;
}

uint32_t ExtractResourceToFile(platform::resources::ModuleHandle module, const platform::resources::ResourceId& name,
                               std::u16string_view path, const platform::resources::ResourceId& type) {
  if (!module || path.empty()) return kErrorInvalidParameter;
  const auto data = platform::resources::Find(module, name, type);
  if (!data) return kErrorResourceNameNotFound;
  if (data->empty()) return kErrorResourceDataNotFound;

  const std::u16string parent = platform::winpath::Parent(path);
  // The result is not looked at here; a folder that could not be made shows up when the temporary
  // file is opened.
  if (!parent.empty() && !platform::fs::IsDirectory(parent)) platform::fs::CreateDirectories(parent);
  const auto target = platform::fs::ToHostPath(path);
  if (!target || platform::winpath::FileName(path).empty()) return kErrorPathNotFound;

  // Written beside the target under a fresh name, then renamed over it: the
  // target's name is never opened, so a link there is not followed.
  std::random_device rd;
  // The temporary file shares the target's folder, so the rename stays within one directory.
  const std::string temp = target->string() + ".part" + std::to_string(rd()) + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoToWindows(errno);
  uint32_t result = kErrorSuccess;
  if (!WriteAll(fd, data->data(), data->size())) result = ErrnoToWindows(errno);
  // Closing can report a late write error, so it counts as a failure too, but it does not replace
  // an earlier code.
  if (::close(fd) != 0 && result == kErrorSuccess) result = ErrnoToWindows(errno);
  if (result == kErrorSuccess) {
    // Replace only a regular file of our own (a previous extraction); never
    // a link, a folder or someone else's file.
    const platform::access::Answer there =
        platform::access::JudgeAt(AT_FDCWD, target->c_str(), ::geteuid(), platform::access::Kind::kFile);
    // Only ENOENT means that the name is free; any other failure to look goes on to the type and
    // owner test.
    const bool nothing = there.fault == platform::access::Answer::Fault::kCannotLookAt && there.error == ENOENT;
    if (!nothing && (there.type != S_IFREG || there.owner != ::geteuid())) {
      result = kErrorAccessDenied;
    } else if (::rename(temp.c_str(), target->c_str()) != 0) {
      result = ErrnoToWindows(errno);
    }
  }
  // After a successful rename the temporary name is gone; on each failure since the open it is
  // removed here.
  if (result != kErrorSuccess) ::unlink(temp.c_str());
  return result;
}

bool CreateDirectories(std::u16string_view path) {
  if (platform::fs::Exists(path)) return true;
  return platform::fs::CreateDirectories(path);
}

bool FileExists(std::u16string_view path) { return platform::fs::Exists(path); }

}  // namespace base
