#include "common/feedback/process_probes.h"

#include <chrono>
#include <thread>
#include <vector>

CpuSamplerMap& CpuSamplers() {
  static CpuSamplerMap samplers;
  return samplers;
}

int32_t GetProcessCpuUsage(uint32_t process_id) {
  if (process_id == 0) return -1;
  std::shared_ptr<base::ProcessCpuUsage> sampler;
  {
    auto& map = CpuSamplers();
    std::lock_guard lock(map.lock);
    auto& slot = map.samplers[process_id];
    if (!slot) slot = std::make_shared<base::ProcessCpuUsage>(process_id);
    sampler = slot;
  }
  // The sampler has its own re-entry guard: a second caller on the same id
  // gets its last value instead of a second measurement.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int16_t percent = sampler->Sample();
    if (percent != -1) return percent;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return -1;
}

size_t EraseCpuSampler(uint32_t process_id) {
  auto& map = CpuSamplers();
  std::lock_guard lock(map.lock);
  return map.samplers.erase(process_id);
}

void PruneCpuSamplers(const std::set<int32_t>& keep) {
  if (keep.empty()) return;
  auto& map = CpuSamplers();
  std::lock_guard lock(map.lock);
  for (auto it = map.samplers.begin(); it != map.samplers.end();) {
    if (keep.count(static_cast<int32_t>(it->first)) == 0) {
      it = map.samplers.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t GetPrivateMemoryKb(const platform::procfs::ProcDir& process) {
  const auto text = process.Read("smaps_rollup");
  if (!text) return 0;
  const uint64_t clean = platform::procfs::ParseKbField(*text, "Private_Clean").value_or(0);
  const uint64_t dirty = platform::procfs::ParseKbField(*text, "Private_Dirty").value_or(0);
  // Private memory swapped out is still the process's own (anonymous
  // memory, which is what reaches swap, is private but for rare shared
  // mappings).
  const uint64_t swapped = platform::procfs::ParseKbField(*text, "Swap").value_or(0);
  return clean + dirty + swapped;
}
