// The kernel's process table (/proc) read the way the diagnosis reads
// Windows' process snapshot and counters. The table's folder is /proc of the
// host files (platform/files/host_files.h): under a fixture tree a test lays out
// only the processes it needs. Parsers are separate from the reads: the text of /proc
// is outside input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::procfs {

// The folder of the process table.
std::filesystem::path Root();

// Processor times in 100 ns units, as Windows reports them.
struct SystemTimes {
  uint64_t idle = 0;    // idle and I/O wait
  uint64_t kernel = 0;  // idle included, as GetSystemTimes counts it
  uint64_t user = 0;
};

// The fields of /proc/<pid>/stat the diagnosis reads.
struct Stat {
  char state = '?';
  uint32_t parent_pid = 0;
  int32_t priority = 0;
  uint32_t threads = 0;
  uint64_t user_time = 0;    // 100 ns units
  uint64_t kernel_time = 0;  // 100 ns units
  uint64_t start_time = 0;   // 100 ns units since boot
};

// Bytes moved by the process's read and write calls (/proc/<pid>/io).
struct IoCounters {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
};

// Clock ticks of /proc in 100 ns units.
uint64_t TicksTo100ns(uint64_t ticks);

// Parsers; nullopt for text that does not have the expected form.
std::optional<SystemTimes> ParseSystemStat(std::string_view text);
std::optional<Stat> ParseStat(std::string_view text);
// The real user id (first number of the "Uid:" line of status).
std::optional<uint32_t> ParseStatusUid(std::string_view text);
// A "kB" line of status or smaps_rollup ("VmRSS:", "Private_Dirty:").
std::optional<uint64_t> ParseKbField(std::string_view text, std::string_view field);
// "rchar" and "wchar" of io.
std::optional<IoCounters> ParseIo(std::string_view text);

// The whole machine's times from <root>/stat.
std::optional<SystemTimes> ReadSystemTimes();

// The id of the running boot (<root>/sys/kernel/random/boot_id, without its
// line feed): with a process's start time, which counts from the boot, it
// names that process apart from any of a later boot. nullopt when it cannot
// be read or is no id.
std::optional<std::string> ReadBootId();

// One process of the table, held open through its folder: reads after the
// process has gone fail instead of reaching a newer process of the same id.
// Move-only; closes its descriptor when destroyed.
class ProcDir {
 public:
  ProcDir() = default;
  ~ProcDir();
  ProcDir(ProcDir&& other) noexcept;
  ProcDir& operator=(ProcDir&& other) noexcept;
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;

  // nullopt when the table has no such process.
  static std::optional<ProcDir> Open(uint32_t pid);

  uint32_t pid() const { return pid_; }
  bool valid() const { return fd_ >= 0; }

  // A file of the process's folder read whole (at most 1 MiB); nullopt when
  // it cannot be read (gone, or not ours to read).
  std::optional<std::string> Read(const char* name) const;
  // The host path the executable link names, without " (deleted)"; nullopt
  // when the link cannot be read.
  std::optional<std::string> ExePath() const;
  // File name of the executable: of the link, else of the first argument
  // (another user's process); nullopt for a kernel thread.
  std::optional<std::string> ExeName() const;
  // The arguments of cmdline; nullopt when unreadable or empty.
  std::optional<std::vector<std::string>> Arguments() const;

  std::optional<Stat> ReadStat() const;
  std::optional<uint32_t> ReadUid() const;

 private:
  ProcDir(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  uint32_t pid_ = 0;
};

// Process ids of the table, ascending.
std::vector<uint32_t> Pids();

// One process as a snapshot lists it: id and executable file name.
struct Entry {
  uint32_t pid = 0;
  std::string exe_name;
};
// Every process that has an executable name, ascending; nullopt when the
// table cannot be listed.
std::optional<std::vector<Entry>> Snapshot();

}  // namespace platform::procfs
