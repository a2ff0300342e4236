#include "platform/system/system_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/fs.h"
#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process.h"

namespace platform::system_log {

std::optional<std::filesystem::path> JournalProgram() {
  const auto facts = machine::Facts();
  const auto it = facts.find("journalctl");
  if (it != facts.end() && it->is_string()) {
    const std::filesystem::path pinned = it->get<std::string>();
    if (pinned.empty() || !pinned.is_absolute()) return std::nullopt;
    return pinned;
  }
  for (const char* candidate : {"/usr/bin/journalctl", "/bin/journalctl"}) {
    if (::access(candidate, X_OK) == 0) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

std::vector<std::string> EntryMatches(std::optional<uid_t> login_uid, uid_t own_uid, std::string_view program) {
  // journalctl ANDs matches of different fields and ORs the groups that "+"
  // separates: every group names the user, so no group reaches another
  // user's entries.
  std::vector<std::string> matches;
  std::string tie;
  if (login_uid) {
    matches.push_back("_UID=" + std::to_string(*login_uid));
    // The program's entries of the user's session also when it runs
    // elevated (as root): the kernel keeps the login uid across sudo and
    // pkexec, and the journal records it.
    tie = "_AUDIT_LOGINUID=" + std::to_string(*login_uid);
  } else {
    // Nobody logged in is known (a service, a container, a root shell):
    // root's entries are everyone's sudo command lines and logins, so only
    // the program's own are taken.
    tie = "_UID=" + std::to_string(own_uid);
  }
  if (program.empty()) return matches;
  // The kernel keeps a command name of at most 15 bytes.
  for (std::string term :
       {"_COMM=" + std::string(program.substr(0, 15)), "SYSLOG_IDENTIFIER=" + std::string(program)}) {
    if (!matches.empty()) matches.push_back("+");
    matches.push_back(tie);
    matches.push_back(std::move(term));
  }
  return matches;
}

std::vector<std::string> EntryMatches() {
  std::error_code ec;
  const std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  return EntryMatches(root::KnownLoginUid(), ::getuid(), ec ? std::string() : name);
}

ExportResult Export(std::string_view channel, std::chrono::hours span, std::u16string_view out_path, uint32_t* status,
                    std::chrono::seconds limit, const std::function<bool()>& stopped) {
  uint32_t ignored = 0;
  if (!status) status = &ignored;
  *status = 0;
  const auto program = JournalProgram();
  // Without a match journalctl would give every entry of the journal.
  std::vector<std::string> matches = EntryMatches();
  if (!program || matches.empty()) return ExportResult::kUnavailable;
  const int out = fs::Open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    *status = static_cast<uint32_t>(errno);
    return ExportResult::kFailed;
  }
  // An absolute start ("@seconds") reads the same on every journalctl version.
  const long long since =
      static_cast<long long>(std::time(nullptr)) - std::chrono::duration_cast<std::chrono::seconds>(span).count();
  std::vector<std::string> argv = {program->string(),
                                   channel == "System" ? "--system" : "--user",
                                   "--since=@" + std::to_string(since),
                                   "--no-pager",
                                   "--quiet",
                                   "--output=short-iso"};
  // Other users' entries (their command lines, their logins) never leave
  // the machine: an elevated run would otherwise read everyone's.
  for (auto& match : matches) argv.push_back(std::move(match));
  process::SpawnOptions options;
  options.stdout_fd = out;
  int error = 0;
  auto child = process::Spawn(*program, argv, options, &error);
  ::close(out);
  ExportResult result = ExportResult::kFailed;
  if (!child) {
    *status = static_cast<uint32_t>(error);
  } else {
    uint32_t code = 0;
    // The wait goes in short steps, so that a stop ends the program at once
    // rather than at the limit.
    constexpr std::chrono::milliseconds kStep{100};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    process::WaitResult waited = process::WaitResult::kTimedOut;
    bool stop = false;
    for (;;) {
      if (stopped && stopped()) {
        stop = true;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) break;
      waited = child->Wait(stopped ? std::min(left, kStep) : left, &code);
      if (waited != process::WaitResult::kTimedOut) break;
    }
    if (waited == process::WaitResult::kExited) {
      *status = code;
      if (code == 0) result = ExportResult::kExported;
    } else {
      child->Kill();
      child->Wait(std::chrono::seconds(5));
      *status = static_cast<uint32_t>(stop ? ECANCELED : ETIMEDOUT);
      if (stop) result = ExportResult::kStopped;
    }
  }
  if (result != ExportResult::kExported) fs::Remove(out_path);
  return result;
}

}  // namespace platform::system_log
