// The system's event logs, in place of Windows' event-log export: the
// journal read through journalctl. "System" is the system journal, any other
// channel ("Application") the user's own journal. The program is
// machine.json's "journalctl" when set (an absolute path; "" for none), else
// /usr/bin/journalctl or /bin/journalctl when present. Only the login user's
// entries and this program's own are read, never another user's
// (EntryMatches).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system_log {

enum class ExportResult { kExported, kUnavailable, kFailed, kStopped };

// The journal program, nullopt when the machine has none.
std::optional<std::filesystem::path> JournalProgram();

// The journal matches that select the entries, in groups that "+" (or)
// separates, each limited to the user. With the login user known: that
// user's entries ("_UID=<login uid>"), and the program's own (command name,
// at most 15 bytes, or syslog identifier) in that user's session
// ("_AUDIT_LOGINUID=<login uid>", which an elevated run keeps). With none
// known: only the program's own entries of its own uid ("_UID=<own uid>").
// Without the program's name the program's groups are left out, so the list
// may be empty.
std::vector<std::string> EntryMatches(std::optional<uid_t> login_uid, uid_t own_uid, std::string_view program);
// The matches of this process: root::KnownLoginUid, the real uid and the
// name of the running executable.
std::vector<std::string> EntryMatches();

// Writes the channel's entries of the last `span` as text to out_path
// (Windows form; created or truncated, never through a link). kUnavailable
// when there is no journal program, or no match (EntryMatches) to limit what
// it gives; kFailed when it cannot be started, ends
// with a non-zero status or runs longer than `limit` (then it is stopped);
// the output is removed in both cases. *status receives the exit status or
// the errno of the failure. kStopped when `stopped` (asked at least every
// 100 ms while the program runs) answers true first: the program is ended
// and its output removed.
ExportResult Export(std::string_view channel, std::chrono::hours span, std::u16string_view out_path, uint32_t* status,
                    std::chrono::seconds limit = std::chrono::seconds(60), const std::function<bool()>& stopped = {});

}  // namespace platform::system_log
