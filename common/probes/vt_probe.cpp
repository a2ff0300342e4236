#include "common/probes/vt_probe.h"

#include <sys/stat.h>

#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "platform/files/host_files.h"
#include "platform/system/sysinfo.h"

std::optional<bool> ProbeVirtualizationEnabled() {
  // A processor of a known vendor without the feature can never switch it on.
  if (base::system_info_internal::ComputeCpuVirtualizationSupport() == 0) return false;
  struct stat st {};
  // Only a character device counts: a stray file of that name is no KVM.
  if (::stat(platform::host::Path("/dev/kvm").c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return true;
  const auto cpuinfo = platform::host::ReadFile("/proc/cpuinfo", 16u << 20);
  if (!cpuinfo || cpuinfo->empty()) return std::nullopt;
  return platform::sysinfo::CpuinfoReportsVirtualization(*cpuinfo);
}

bool SaveVtState(int32_t state) {
  return base::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(kComponentOther), u"VtState",
                             static_cast<uint64_t>(static_cast<int64_t>(state)));
}

int32_t QueryVtStateByDriver(VtDriverProbe& probe) {
  std::lock_guard lock(probe.mutex);
  if (probe.state != kVtNotProbed) return probe.state;
  probe.state = kVtUnknown;
  if (const auto enabled = ProbeVirtualizationEnabled()) probe.state = *enabled ? kVtEnabled : kVtDisabled;
  // "No answer" is stored too: a stale state of an earlier process must not
  // be reported as this machine's.
  SaveVtState(probe.state);
  return probe.state;
}
