// Per-process measurements for the diagnosis log: a process's share of the
// machine's processor time, with one sampler kept per process id across
// calls, and its private memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/base/process_util.h"
#include "platform/process/procfs.h"

// The process-wide samplers by process id, under their lock. A caller takes
// a sampler's shared pointer under the lock and samples without it, so a
// pruned sampler lives on until its last user is done.
struct CpuSamplerMap {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<base::ProcessCpuUsage>> samplers;
};
CpuSamplerMap& CpuSamplers();

// Whole percent (0 to 100) of the machine's processor time the process used
// since its sampler's previous measurement; -1 for id 0 and when no value
// comes. A new sampler needs two measurements: up to three tries 250 ms
// apart, waited without holding the samplers' lock.
int32_t GetProcessCpuUsage(uint32_t process_id);

// Drops the samplers of every id not in keep; an empty set drops nothing.
void PruneCpuSamplers(const std::set<int32_t>& keep);
// Drops one sampler; the number dropped (0 or 1).
size_t EraseCpuSampler(uint32_t process_id);

// Private memory of the process in KiB: its pages that no other process
// maps, resident or swapped out (Private_Clean, Private_Dirty and Swap of
// smaps_rollup); 0 when they cannot be read (another user's process).
uint64_t GetPrivateMemoryKb(const platform::procfs::ProcDir& process);
