// The system's event logs, in place of Windows' event-log export: the
// journal read through journalctl. "System" is the system journal, any other
// channel ("Application") the user's own journal. The program is
// machine.json's "journalctl" when set (an absolute path; "" for none), else
// /usr/bin/journalctl or /bin/journalctl when present. Only two kinds of
// entries are read: the login user's (root::LoginUid, also in an elevated
// run) and this program's own (EntryMatches).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system_log {

enum class ExportResult { kExported, kUnavailable, kFailed };

// The journal program, nullopt when the machine has none.
std::optional<std::filesystem::path> JournalProgram();

// The journal matches that select the entries: "_UID=<login uid>", then
// "+" (or) and this program's command name and syslog identifier.
std::vector<std::string> EntryMatches();

// Writes the channel's entries of the last `span` as text to out_path
// (Windows form; created or truncated, never through a link). kUnavailable
// when there is no journal program; kFailed when it cannot be started, ends
// with a non-zero status or runs longer than `limit` (then it is stopped);
// the output is removed in both cases. *status receives the exit status or
// the errno of the failure.
ExportResult Export(std::string_view channel, std::chrono::hours span, std::u16string_view out_path,
                    uint32_t* status, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace platform::system_log
