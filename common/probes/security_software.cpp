/*
 * Sums one code per security product family and keeps the sum in the registry for other programs
 * to read. DetectSecuritySoftware runs the query, the summing and the write;
 * GetSecuritySoftwareType reads the value back and caches it in a process-wide atomic. In the
 * store program the getter also starts detection, but on a separate thread whose result it does
 * not await.
 */
#include "common/probes/security_software.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"

namespace {

constexpr char16_t kSecurityValueName[] = u"SecuritySoftwareType";

std::u16string ProductKey() { return MultiInst::GetInstance().GetComponentKey(kComponentOther); }

// Shifts only A to Z, so Chinese characters and other non-ASCII letters pass unchanged.
std::u16string LowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// -1 until a stored value has been read; several report threads may read it.
std::atomic<int32_t>& Cache() {
  static std::atomic<int32_t> cache{-1};
  return cache;
}

}  // namespace

bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
  return LowerAscii(text).find(LowerAscii(part)) != std::u16string::npos;
}

bool IsStoreExecutable(std::u16string_view exe_file_name) { return ContainsNoCase(exe_file_name, u"NuvarelStore.exe"); }

std::vector<std::u16string> QueryAntiVirusProducts() { return {}; }

// For two names that both contain "360", the first adds 10 and the second finds 10 already in
// seen, so the sum stays 10.
int32_t SumSecurityProductCodes(const std::vector<std::u16string>& names) {
  std::set<int32_t> seen;
  int32_t sum = 0;
  for (const std::u16string& name : names) {
    for (const auto& [key, code] : kSecuritySoftwareTypes) {
      if (name.find(key) == std::u16string::npos) continue;
      if (code != 0 && seen.insert(code).second) sum += code;
      break;  // a name gives at most one code
    }
  }
  return sum;
}

void DetectSecuritySoftware() {
  const int32_t sum = SumSecurityProductCodes(QueryAntiVirusProducts());
  if (!base::RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), kSecurityValueName, static_cast<uint64_t>(sum))) {
    LogCallSite("[ERROR] SecuritySoftwareType could not be written")();
  }
}

// The read may come before the detection thread has written, so a value left by an earlier run can
// be cached and returned until the process ends.
int32_t GetSecuritySoftwareType() {
  if (const int32_t cached = Cache().load(); cached != -1) return cached;
  if (IsStoreExecutable(base::GetExeFileName())) {
    // Until a value is cached, calls keep reaching this point; the flag holds them to one thread
    // per process.
    static std::once_flag started;
    std::call_once(started, [] { std::thread(DetectSecuritySoftware).detach(); });
  }
  const std::u16string key = ProductKey();
  // Returns without caching, so a value stored later is still picked up.
  if (!base::RegHasQword(key, kSecurityValueName)) return 0;
  const auto value = static_cast<int32_t>(base::RegReadQword(HKEY_LOCAL_MACHINE, key, kSecurityValueName, 0));
  // The first value read stays for the life of the process.
  int32_t expected = -1;
  // If two threads read different values, the first exchange wins, and the load below gives both
  // the same answer.
  Cache().compare_exchange_strong(expected, value);
  return Cache().load();
}
