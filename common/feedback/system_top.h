// The process usage report "system_top.log" of the diagnosis archive: every
// process sampled twice, a second apart, and the ten that used the most
// processor time, the ten with the most I/O traffic and the ten with the
// largest working sets. Executable paths and command lines are listed only
// for processes of the user running the installer (root::KnownLoginUid):
// another user's process shows its name alone, since its path and arguments
// can hold secrets, and the archive leaves the machine. An elevated run that
// knows no such user lists them only for its own process tree (itself and
// its descendants) and for programs under the product's install and data
// folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/procfs.h"

namespace diagnosis {

struct ProcessInfo {
  uint32_t process_id = 0;
  uint32_t parent_process_id = 0;
  uint32_t thread_count = 0;
  int32_t base_priority = 0;
  uint64_t creation_time = 0;  // 100 ns units since boot
  uint64_t exit_time = 0;      // never known here: 0
  uint64_t kernel_time = 0;    // 100 ns units
  uint64_t user_time = 0;      // 100 ns units
  uint64_t working_set = 0;    // bytes
  uint64_t io_bytes = 0;       // bytes read plus bytes written
  uint32_t disk_rate = 0;      // bytes per second, low 32 bits
  double processor_share = 0;  // percent of the whole machine
  std::u16string user;
  std::u16string exe_name;
  std::u16string exe_path;      // Windows form, at most 260 units; empty where not listed (above)
  std::u16string command_line;  // empty where not listed (above)
  platform::procfs::ProcDir handle;
  uint64_t tick = 0;  // ms when io_bytes was read; 0 when never
};

struct UsageSnapshot {
  std::vector<ProcessInfo> list;
  uint64_t idle_time = 0;
  uint64_t kernel_time = 0;
  uint64_t user_time = 0;
};

// What the report waits on and reads the time from; tests replace both.
struct UsageSampling {
  std::function<void()> wait_between_samples;  // default: 1000 ms
  std::function<uint64_t()> now_ms;            // default: steady clock
};
UsageSampling DefaultUsageSampling();

// Called with each process of the snapshot: negative ends the walk, 0 skips
// the process, positive samples it.
using SnapshotFilter = std::function<int(const platform::procfs::Entry&)>;

// The first sample of every process the filter takes. False (with a log
// line) when the process table cannot be listed or lists nothing.
bool CreateUsageSnapshot(std::vector<ProcessInfo>* list, const SnapshotFilter& filter,
                         const UsageSampling& sampling = DefaultUsageSampling());
// The second sample: processor shares and disk rates.
void UpdateUsageSnapshot(UsageSnapshot* snapshot, const UsageSampling& sampling = DefaultUsageSampling());
// Closes the handles and empties the list.
void ReleaseUsageSnapshot(UsageSnapshot* snapshot);

// Each appends one entry to out and counts it; true while fewer than 10
// entries of its list have been printed.
bool PrintProcessorTimeEntry(const ProcessInfo& info, std::string* out, int* counter);
bool PrintDiskUsageEntry(const ProcessInfo& info, std::string* out, int* counter);
bool PrintMemoryUsedEntry(const ProcessInfo& info, std::string* out, int* counter);

// Account name of a user id; empty when the account database has none.
std::u16string GetProcessUserName(uint32_t uid);

// Writes "system_top.log" into folder (Windows form). False when the file
// cannot be opened or an exception ended the work.
bool LogTop(std::u16string_view folder);
bool LogTop(std::u16string_view folder, const UsageSampling& sampling);

}  // namespace diagnosis
