// The SDK's own files (its store, counter file, log, lock and id files) are
// regular files, and nothing else at their paths is opened or waited on:
// a link is never followed, and a folder, FIFO, socket or device is found
// without blocking and set aside ("<path>.corrupt-<unix seconds>") or
// refused. Byte (host) paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "farsel_sdk/src/report/farsel_client.h"

namespace utils {

// The longest wait for the lock of a file that processes share; a holder
// that keeps it longer (stopped, hung) is not waited for. Each of these
// files has a way on without its lock (the id generated here, the profile
// not read, the count made unlocked), and a run meets up to three of them
// before its window: a second each, not ten.
inline constexpr std::chrono::milliseconds kSharedFileLockWait{1000};
// A wait for such a lock this long is no longer a moment's (a count or a
// profile is written in milliseconds): the held file is named.
inline constexpr std::chrono::milliseconds kNameHeldSharedFileAfter{500};

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on fd, the file at
// `path`, waiting while another process holds a conflicting lock: in the
// kernel's queue (a blocking flock that a timer interrupts every 50 ms, so
// the lock is had the moment it is let go), at most `limit`, and no longer
// once the host says stop (Farsel::SetFileLockPause, asked every 50 ms of
// the wait). A wait that passes kNameHeldSharedFileAfter names the path
// (NameHeldFile). A file whose wait this process gave up (limit or stop) is
// only tried, never waited for again, until it is once found free or
// changes: a holder that keeps the lock costs the process one wait, not one
// per use (a file made anew at the path, even with the same inode number, is
// another file and is waited for). False, errno set, when the lock was not
// had (EWOULDBLOCK when it is held). Without a timer to interrupt the
// blocking call (the signal it uses, SIGRTMAX - 4, has a handler of the
// program's when the wait begins, looked at for each wait), the wait tries
// without blocking in short pauses instead.
bool LockWithin(int fd, int operation, const std::string& path, std::chrono::milliseconds limit = kSharedFileLockWait);

// Names a held file that a wait of the SDK's waits for (a shared file's
// lock, the event store), once per path and process, on the waiting
// thread: in the SDK log and to the host (Farsel::SetFileLockWaitHandler),
// with the bound of the wait.
void NameHeldFile(const std::string& path, std::chrono::milliseconds limit);

// The host's pause (Farsel::SetFileLockPause); null while it set none.
Farsel::FileLockPause HostLockPause();

// Opens the path only when it is a regular file: open(2) with O_NONBLOCK,
// O_NOFOLLOW, O_NOCTTY and O_CLOEXEC added, then fstat. A link, folder, FIFO
// (never waited on), socket or device is closed again and fails with errno
// ELOOP (a link), EISDIR (a folder) or ENXIO (anything else). O_NONBLOCK is
// cleared on the descriptor returned. -1 with errno set on failure.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0600);

// What stands at the path, looked at without opening it: nothing (or a
// parent that is no folder), a regular file, something else (a folder, a
// FIFO, a device, a link), or what could not be looked at (no descriptor
// left, no search permission, an I/O error; errno says why), which is never
// taken for odd.
enum class FileKind { kNone, kFile, kOdd, kUnknown };
FileKind KindAt(const std::string& path);

// Whether something other than a regular file stands at the path (a folder,
// a FIFO, a device, a link): KindAt(path) == FileKind::kOdd. A name that
// could not be looked at is not odd.
bool IsOddFile(const std::string& path);

// Moves each of names that stands there to "<name><tag>", one tag for all:
// "<suffix>", or with ".1", ".2", ... after it when a copy kept before has
// the name (it is never replaced; a link is moved itself). The tag; nullopt
// when one could not go.
std::optional<std::string> MoveAsideSet(const std::vector<std::string>& names, const std::string& suffix);

// ".corrupt-<unix seconds>".
std::string CorruptSuffix();

// When something other than a regular file stands at the path, moves it to
// "<path>.corrupt-<unix seconds>" (MoveAsideSet), tells the host
// (Farsel::SetFileSetAsideHandler) and answers the name it is kept under, or
// an empty text when it could not be moved; nullopt when nothing odd stands
// there.
std::optional<std::string> SetAsideOddFile(const std::string& path);

// OpenRegularFile; when something other than a regular file stands at the
// path, it is set aside (SetAsideOddFile, its kept name in *set_aside when
// given) and the open is tried once more.
int OpenRegularFileSettingAside(const std::string& path, int flags, mode_t mode = 0600,
                                std::optional<std::string>* set_aside = nullptr);

}  // namespace utils
