// A wait for a lock on a file that another process may hold (flock(2)),
// bounded and ended by the process stop (platform/process/process_stop.h),
// and named once when it lasts past a moment. The hive locks, SQLite's
// waits (platform/store/sqlite_busy.h) and the IPC channel locks wait this
// way, so that no lock another program holds keeps a run waiting in silence
// or past its stop.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// A wait this long is no longer a moment's: the held file is named.
inline constexpr std::chrono::milliseconds kNameHeldFileAfter{1000};

// Told once per file and process (or, for a SQLite connection that asks for
// it, for each wait), on the waiting thread, when a wait for another's lock
// on it passes about a second: the file's path and the limit of the wait.
// The default writes "<path> is held by another program; waiting up to <n> s"
// on standard error; a program sets its own to put the line in its log.
// Returns the previous one.
using LockWaitHandler = void (*)(const std::string& path, std::chrono::milliseconds limit);
LockWaitHandler SetLockWaitHandler(LockWaitHandler handler);

// Names a wait for the lock of `path` that passed about a second through the
// handler above, once per file and process: for every wait of the layer,
// and for a wait that waits in its own way (the reporting SDK's store), so
// that it is named as the program's other held files are.
void NameHeldFile(const std::string& path, std::chrono::milliseconds limit);
// The same, each time it is called (a wait that is a cost of its own).
void TellHeldFile(const std::string& path, std::chrono::milliseconds limit);

enum class FileLockWait {
  kTaken,    // the lock is held
  kHeld,     // another held it for the whole limit
  kStopped,  // the process stop was requested while it was held
  kFailed,   // flock failed otherwise (errno says why)
};
// Takes the lock `operation` (LOCK_SH or LOCK_EX) on the file open as `fd`,
// which `path` names for the line: at once when nobody else holds it, also
// after the stop was requested (a stopping run still takes a free lock);
// else it tries again after short pauses until `limit`, naming `path` once
// (NameHeldFile) when the wait passes kNameHeldFileAfter, and gives up as
// soon as the stop is requested.
FileLockWait WaitForFileLock(int fd, int operation, const std::string& path, std::chrono::milliseconds limit);

}  // namespace platform
