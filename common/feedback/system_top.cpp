/*
 * Builds the usage report by sampling the process table twice and comparing the counters. LogTop
 * opens the report file, takes the system times and a first sample of the processes, waits, and
 * has UpdateUsageSnapshot turn the differences into processor shares and disk rates. It then sorts
 * the same list by three measures in turn, collects the text of each section and writes it in one
 * go. Disclosure decides during the first sample whose path and arguments are stored at all, so
 * the printing functions need no check of their own.
 */
#include "common/feedback/system_top.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/process_util.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process.h"

namespace diagnosis {
namespace {

namespace procfs = platform::procfs;

// Counted in UTF-16 code units, not in bytes.
constexpr size_t kMaxExePathUnits = 260;
constexpr int kEntriesPerList = 10;
// What Windows reports when a snapshot holds no first process.
constexpr int kErrorNoMoreFiles = 18;

// The steady clock does not jump when the wall clock is set. Its starting point is arbitrary, so
// just differences between two readings mean anything.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A failed read leaves the earlier times in place, so the caller's difference for that process
// comes out as 0.
void ReadTimes(const procfs::ProcDir& dir, ProcessInfo* info) {
  if (auto stat = dir.ReadStat()) {
    info->kernel_time = stat->kernel_time;
    info->user_time = stat->user_time;
  }
}

void AppendEntryHead(const ProcessInfo& info, std::string* out) {
  *out += "ExeName: " + base::WideToUtf8(info.exe_name) + "\n";
  *out += "ExePath: " + base::WideToUtf8(info.exe_path) + "\n";
  *out += "CommandLine: " + base::WideToUtf8(info.command_line) + "\n";
}

// Called after the entry is appended: the tenth one raises the counter to 10, 10 < 10 is false,
// and the list ends with ten entries printed.
bool CountEntry(int* counter) {
  ++*counter;
  return *counter < kEntriesPerList;
}

// A print function appends its entry before it answers, so false means "that was the last one",
// not "this one was refused".
template <typename Print>
void PrintList(const std::vector<ProcessInfo>& list, Print print, std::string* out) {
  int counter = 0;
  for (const auto& info : list) {
    if (!print(info, out, &counter)) break;
  }
}

// One write may take just part of the text, so the loop goes on from the bytes already done. An
// interrupted call is repeated; any other error, or a write of 0 bytes, gives false and leaves the
// part written so far in the file.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whose processes show their path and arguments. With the user whose session
// this is known, that user's processes. Without one (an elevated run from a
// service, a container or a root shell), every process would be root's, other
// sessions' included: then only this process and those it started, and the
// product's own programs.
class Disclosure {
 public:
  Disclosure() : login_user_(platform::root::KnownLoginUid()) {
    // With a known login user, Shows compares user ids alone, so neither the folders nor the
    // process tree are collected.
    if (login_user_) return;
    const MultiInst& product = MultiInst::GetInstance();
    for (std::u16string folder : {product.GetInstallPath(false), product.GetDataPath(false)}) {
      if (!folder.empty()) product_folders_.push_back(std::move(folder));
    }
    // This process and its descendants, from the parent of every process.
    std::map<uint32_t, std::vector<uint32_t>> children;
    for (const uint32_t pid : procfs::Pids()) {
      const auto dir = procfs::ProcDir::Open(pid);
      const auto stat = dir ? dir->ReadStat() : std::nullopt;
      // A process that names itself as its parent gets no edge to itself.
      if (stat && stat->parent_pid != pid) children[stat->parent_pid].push_back(pid);
    }
    std::vector<uint32_t> next{static_cast<uint32_t>(::getpid())};
    while (!next.empty()) {
      const uint32_t pid = next.back();
      next.pop_back();
      // The insert fails for an id already visited. The parents are read one after another while
      // processes come and go, so this also ends the walk should they form a loop.
      if (!own_tree_.insert(pid).second) continue;
      if (const auto it = children.find(pid); it != children.end()) {
        next.insert(next.end(), it->second.begin(), it->second.end());
      }
    }
  }

  // An owner that could not be read counts as somebody else, so the path and arguments stay
  // hidden. Without a login user, the process tree is asked first, and a process outside it needs
  // a readable path under a product folder.
  bool Shows(uint32_t pid, const std::optional<uint32_t>& uid, const std::u16string& exe_path) const {
    if (login_user_) return uid && *uid == *login_user_;
    if (own_tree_.count(pid) != 0) return true;
    if (exe_path.empty()) return false;
    return std::any_of(product_folders_.begin(), product_folders_.end(),
                       [&](const std::u16string& folder) { return platform::winpath::IsWithin(exe_path, folder); });
  }

 private:
  std::optional<uid_t> login_user_;
  std::set<uint32_t> own_tree_;
  std::vector<std::u16string> product_folders_;
};

void SampleSystemTimes(UsageSnapshot* snapshot) {
  if (auto times = procfs::ReadSystemTimes()) {
    snapshot->idle_time = times->idle;
    snapshot->kernel_time = times->kernel;
    snapshot->user_time = times->user;
  }
}

}  // namespace

UsageSampling DefaultUsageSampling() {
  return {[] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }, &SteadyMs};
}

// getpwuid_r returns 0 and leaves found null when the id has no account, so both are tested. An
// entry too large for the buffer is an error and gives an empty name too.
std::u16string GetProcessUserName(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_name) return {};
  return base::Utf8ToWide(pw.pw_name);
}

bool CreateUsageSnapshot(std::vector<ProcessInfo>* list, const SnapshotFilter& filter, const UsageSampling& sampling) {
  const auto entries = procfs::Snapshot();
  if (!entries) {
    LogCallSite("CreateToolhelp32Snapshot failed: {}")(errno);
    return false;
  }
  if (entries->empty()) {
    LogCallSite("Process32First failed: {}")(kErrorNoMoreFiles);
    return false;
  }
  // Built once, before the loop: where it collects the process tree, a child started after this
  // point is not in it.
  const Disclosure disclosure;
  for (const auto& entry : *entries) {
    const int verdict = filter(entry);
    // A negative verdict keeps the entries taken so far, and the function still returns true.
    if (verdict < 0) break;
    if (verdict == 0 || entry.pid == 0) continue;
    auto dir = procfs::ProcDir::Open(entry.pid);
    // The process may have ended since the table was listed; it is then left out.
    if (!dir) continue;
    ProcessInfo info;
    info.process_id = entry.pid;
    info.exe_name = base::Utf8ToWide(entry.exe_name);
    if (auto stat = dir->ReadStat()) {
      info.parent_process_id = stat->parent_pid;
      info.thread_count = stat->threads;
      info.base_priority = stat->priority;
      info.creation_time = stat->start_time;
      info.kernel_time = stat->kernel_time;
      info.user_time = stat->user_time;
    }
    std::optional<uint32_t> uid;
    if (auto status = dir->Read("status")) {
      // The field is in KiB: 700 becomes 716800 bytes.
      info.working_set = procfs::ParseKbField(*status, "VmRSS").value_or(0) * 1024;
      uid = procfs::ParseStatusUid(*status);
    }
    if (auto io = dir->Read("io")) {
      if (auto counters = procfs::ParseIo(*io)) {
        info.io_bytes = counters->read_bytes + counters->write_bytes;
        // Taken right after the counters were read, so that the rate later divides by the time
        // between the two reads of this process and not by the nominal wait.
        info.tick = sampling.now_ms();
      }
    }
    if (uid) info.user = GetProcessUserName(*uid);
    // Another user's process is listed by its name alone: its path and its
    // arguments can tell what that user keeps and does.
    std::u16string exe_path;
    if (auto exe = dir->ExePath()) exe_path = platform::fs::ToWindowsPath(*exe);
    if (disclosure.Shows(entry.pid, uid, exe_path)) {
      info.exe_path = std::move(exe_path);
      // Cut after the check above, which needs the whole path.
      if (info.exe_path.size() > kMaxExePathUnits) info.exe_path.resize(kMaxExePathUnits);
      if (auto args = dir->Arguments()) {
        std::vector<std::u16string> wide;
        for (const auto& arg : *args) wide.push_back(base::Utf8ToWide(arg));
        base::CommandLineFromArguments(wide, &info.command_line);
      }
    }
    // Moved last, since the reads above still use it. The second sample reads through this same
    // handle.
    info.handle = std::move(*dir);
    list->push_back(std::move(info));
  }
  return true;
}

// Replaces the counters of the first sample with those of the second and stores the differences as
// shares and rates. A process whose counters can no longer be read stays in the list with its old
// values.
void UpdateUsageSnapshot(UsageSnapshot* snapshot, const UsageSampling& sampling) {
  // Summed before the next line overwrites the old times.
  const uint64_t old_system = snapshot->kernel_time + snapshot->user_time;
  SampleSystemTimes(snapshot);
  // The kernel time includes the idle time: the delta is all processor time
  // of all processors in the interval.
  const uint64_t system_delta = snapshot->kernel_time + snapshot->user_time - old_system;
  for (auto& info : snapshot->list) {
    const uint64_t old_process = info.kernel_time + info.user_time;
    ReadTimes(info.handle, &info);
    const uint64_t process_delta = info.kernel_time + info.user_time - old_process;
    // Without new system times the delta is 0 and the shares keep their value. Otherwise, 100
    // units of a process out of 400 for the system make 25 percent.
    if (system_delta != 0) {
      info.processor_share = static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta);
    }
    const auto io_text = info.handle.Read("io");
    const auto io = io_text ? procfs::ParseIo(*io_text) : std::nullopt;
    if (!io) continue;
    const uint64_t now = sampling.now_ms();
    // At least 1 ms, so a clock that has not moved does not cause a division by zero. A gain of
    // 3000 bytes in 1000 ms gives 3000 * 1000 / 1000 = 3000 per second.
    const uint64_t elapsed = info.tick < now ? now - info.tick : 1;
    const uint64_t bytes = io->read_bytes + io->write_bytes;
    // Kept in 32 bits, as the report's field is.
    info.disk_rate = static_cast<uint32_t>((bytes - info.io_bytes) * 1000 / elapsed);
    info.io_bytes = bytes;
    info.tick = now;
  }
}

void ReleaseUsageSnapshot(UsageSnapshot* snapshot) { snapshot->list.clear(); }

bool PrintProcessorTimeEntry(const ProcessInfo& info, std::string* out, int* counter) {
  AppendEntryHead(info, out);
  *out += fmt::format("PercentProcessorTime: {:.2f}%\n\n", info.processor_share);
  return CountEntry(counter);
}

// DiskOperations prints io_bytes, the total of bytes read and written, not a count of operations.
bool PrintDiskUsageEntry(const ProcessInfo& info, std::string* out, int* counter) {
  AppendEntryHead(info, out);
  *out += fmt::format("DiskUsage: {}\nDiskOperations: {}\n\n", info.disk_rate, info.io_bytes);
  return CountEntry(counter);
}

bool PrintMemoryUsedEntry(const ProcessInfo& info, std::string* out, int* counter) {
  AppendEntryHead(info, out);
  *out += fmt::format("MemoryUsed: {}\n\n", info.working_set);
  return CountEntry(counter);
}

bool LogTop(std::u16string_view folder) { return LogTop(folder, DefaultUsageSampling()); }

bool LogTop(std::u16string_view folder, const UsageSampling& sampling) {
  // Opened before any sampling, so an unusable folder costs no wait. An earlier report is emptied,
  // and a newly created file is readable by its owner alone at most.
  const int fd = platform::fs::Open(JoinPath(folder, u"system_top.log"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  UsageSnapshot snapshot;
  bool ok = false;
  try {
    // The baseline for the second sample: without it the old sum would be 0 and the shares would
    // be measured against the system's whole running time.
    SampleSystemTimes(&snapshot);
    // The result is not used: after a failure the list is empty and the report holds its three
    // headers alone.
    CreateUsageSnapshot(
        &snapshot.list,
        [](const procfs::Entry& entry) {
          return platform::process::ExeNameEquals(base::Utf8ToWide(entry.exe_name), u"svchost.exe") ? 0 : 1;
        },
        sampling);
    sampling.wait_between_samples();
    UpdateUsageSnapshot(&snapshot, sampling);
    auto& list = snapshot.list;
    std::string out = "## ProcessorTime: \n";
    std::sort(list.begin(), list.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.processor_share > b.processor_share; });
    PrintList(list, PrintProcessorTimeEntry, &out);
    out += "\n## DiskUsage: \n";
    // Many processes can share a rate, 0 above all, so equal rates are ordered by total bytes.
    std::sort(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
      if (a.disk_rate != b.disk_rate) return a.disk_rate > b.disk_rate;
      return a.io_bytes > b.io_bytes;
    });
    PrintList(list, PrintDiskUsageEntry, &out);
    out += "\n## MemoryUsed: \n";
    std::sort(list.begin(), list.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.working_set > b.working_set; });
    PrintList(list, PrintMemoryUsedEntry, &out);
    ok = WriteAll(fd, out);
  } catch (const std::exception& e) {
    LogCallSite("LogTop failed. Exception: {}")(e.what());
  } catch (...) {
    LogCallSite("LogTop failed: Unknown exception")();
  }
  ::close(fd);
  ReleaseUsageSnapshot(&snapshot);
  return ok;
}

}  // namespace diagnosis
