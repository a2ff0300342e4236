// SQLite's wait for a lock that another connection (another process, most
// often) holds, ended by the process stop (platform/process/process_stop.h). The
// hive files and the program's databases are shared between processes, and
// a write that meets another's waits for it; a stopped run must not wait
// that out.
#pragma once

#include <chrono>
#include <string>

struct sqlite3;

namespace platform {

// Sets db's busy handler: a statement that meets a lock another connection
// holds tries again after short pauses, growing as SQLite's own busy timeout
// does, until the pauses add up to `limit` (a wait past about a second
// names the file once, SetLockWaitHandler), and gives up at once when the
// process stop is requested, also in the middle of a pause. Giving up fails
// the statement with SQLITE_BUSY, as the end of the limit does: a write
// fails as any failed write does, and its transaction leaves nothing behind.
// Replaces the connection's busy timeout or handler; a later busy timeout
// (PRAGMA busy_timeout included) replaces this one.
//
// How such a wait is named: once per file and process (a hive, which the
// run reads and writes all the time: one line says it), or for each wait
// that passes about a second (a file written now and then, whose every
// write's wait is a cost of its own the run would otherwise not explain).
enum class LockWaitNaming { kOncePerFile, kEachWait };
void WaitForLocksUntilStop(sqlite3* db, std::chrono::milliseconds limit,
                           LockWaitNaming naming = LockWaitNaming::kOncePerFile);

// Told once per database file and process (or for each wait, as its
// connection names them), on the waiting thread, when a wait for another
// connection's lock on it passes about a second: the file's path and the
// limit of the wait. The default writes "<path> is held
// by another program; waiting up to <n> s" on standard error; a program
// sets its own to put the line in its log. Returns the previous one.
using LockWaitHandler = void (*)(const std::string& path, std::chrono::milliseconds limit);
LockWaitHandler SetLockWaitHandler(LockWaitHandler handler);

// Names a wait for the lock of `path` that passed about a second through the
// handler above, once per file and process, as the busy handler does: for a
// wait that waits in its own way (the reporting SDK's store), so that it is
// named as the program's other held files are.
void NameHeldFile(const std::string& path, std::chrono::milliseconds limit);

}  // namespace platform
