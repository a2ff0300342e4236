#include "src/impl/running_setup.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/winpath.h"
#include "platform/process/process_stop.h"
#include "platform/process/procfs.h"

namespace running_setup {
namespace {

using nlohmann::json;

// A record is a few dozen bytes; anything much larger is none of ours.
constexpr uint64_t kMaxRecordBytes = 4096;
constexpr size_t kMaxBootIdLength = 64;
// How often a wait asks the caller's own stop.
constexpr std::chrono::milliseconds kStopPoll{250};

// The program recorded and not yet seen to end.
struct UnfinishedProgram {
  std::mutex mutex;
  std::optional<Identity> program;  // guarded by mutex
};
UnfinishedProgram& UnfinishedState() {
  // Never destroyed: the install thread may still look at it at exit.
  static auto* unfinished = new UnfinishedProgram;
  return *unfinished;
}

// The record's one writer and one reader.
std::string WriteRecord(const Identity& program) {
  return json{{"pid", program.pid}, {"start_time", program.start_time}, {"boot_id", program.boot_id}}.dump();
}

// Strict: every key there, of its kind, within its range.
std::optional<Identity> ParseRecord(const std::string& text) {
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.size() != 3) return std::nullopt;
  const auto pid = j.find("pid");
  const auto start = j.find("start_time");
  const auto boot = j.find("boot_id");
  if (pid == j.end() || !pid->is_number_unsigned() || start == j.end() || !start->is_number_unsigned() ||
      boot == j.end() || !boot->is_string()) {
    return std::nullopt;
  }
  Identity program;
  const uint64_t pid_value = pid->get<uint64_t>();
  if (pid_value == 0 || pid_value > 0x7FFFFFFFu) return std::nullopt;
  program.pid = static_cast<uint32_t>(pid_value);
  program.start_time = start->get<uint64_t>();
  program.boot_id = boot->get<std::string>();
  if (program.boot_id.size() > kMaxBootIdLength) return std::nullopt;
  return program;
}

}  // namespace

std::optional<Identity> IdentityOf(uint32_t pid) {
  const std::optional<platform::procfs::ProcDir> dir = platform::procfs::ProcDir::Open(pid);
  if (!dir) return std::nullopt;
  const std::optional<platform::procfs::Stat> stat = dir->ReadStat();
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return Identity{pid, stat->start_time, platform::procfs::ReadBootId().value_or(std::string())};
}

std::u16string RecordPath() {
  const std::u16string data =
      base::GetSpecialFolderOr(platform::special_folders::kCsidlCommonAppData, u"C:\\ProgramData");
  return platform::winpath::Join(data, u"Corvane\\Nuvarel\\setup_program.json");
}

bool Record(const Identity& program) {
  {
    UnfinishedProgram& unfinished = UnfinishedState();
    std::lock_guard lock(unfinished.mutex);
    unfinished.program = program;
  }
  const std::u16string path = RecordPath();
  return platform::fs::CreateDirectories(platform::winpath::Parent(path)) &&
         platform::fs::WriteFileAtomic(path, WriteRecord(program), 0644);
}

void Forget(const Identity& program) {
  {
    UnfinishedProgram& unfinished = UnfinishedState();
    std::lock_guard lock(unfinished.mutex);
    if (unfinished.program == program) unfinished.program.reset();
  }
  if (Recorded() == program) platform::fs::Remove(RecordPath());
}

std::optional<uint32_t> Unfinished() {
  UnfinishedProgram& unfinished = UnfinishedState();
  std::lock_guard lock(unfinished.mutex);
  if (!unfinished.program) return std::nullopt;
  return unfinished.program->pid;
}

std::optional<Identity> Recorded() {
  const std::u16string path = RecordPath();
  const platform::fs::EntryKind kind = platform::fs::KindAt(path);
  // Nothing there, or nothing that can be looked at now: no program to
  // wait for, and nothing to set aside.
  if (kind == platform::fs::EntryKind::kNone || kind == platform::fs::EntryKind::kUnknown) return std::nullopt;
  std::string text;
  std::optional<Identity> program;
  if (kind == platform::fs::EntryKind::kRegularFile && platform::fs::ReadFile(path, &text, kMaxRecordBytes)) {
    program = ParseRecord(text);
  }
  if (!program) {
    LogCallSite("setup program record {} is none of ours; set aside")(base::WideToUtf8(path));
    platform::fs::SetAside(path, platform::fs::CorruptSuffix());
  }
  return program;
}

std::optional<platform::process::Process> OpenIfRunning(const Identity& program) {
  // Held first, then looked at: a process that the pidfd holds keeps its
  // pid, so an identity read after it is that of the process held.
  std::optional<platform::process::Process> held = platform::process::Process::Open(program.pid);
  if (!held || !held->IsRunning() || IdentityOf(program.pid) != program) return std::nullopt;
  return held;
}

WaitEnd WaitForEnd(const platform::process::Process& program, std::chrono::milliseconds limit,
                   const std::function<bool()>& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (platform::ProcessStopRequested() || (stopped && stopped())) return WaitEnd::kStopped;
    if (!program.IsRunning()) return WaitEnd::kEnded;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitEnd::kTimedOut;
    const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPoll);
    const auto step_ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
    pollfd fds[2] = {{program.fd(), POLLIN, 0}, {platform::ProcessStopFd(), POLLIN, 0}};
    const int n = ::poll(fds, platform::ProcessStopFd() >= 0 ? 2 : 1, static_cast<int>(step_ms));
    // Not a wait that can go on (never seen): given up, as at the bound.
    if (n < 0 && errno != EINTR) return program.IsRunning() ? WaitEnd::kTimedOut : WaitEnd::kEnded;
  }
}

}  // namespace running_setup
