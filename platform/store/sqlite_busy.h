// SQLite's wait for a lock that another connection (another process, most
// often) holds, ended by the process stop (platform/process/process_stop.h). The
// hive files and the program's databases are shared between processes, and
// a write that meets another's waits for it; a stopped run must not wait
// that out.
#pragma once

#include <chrono>
#include <string>

// The handler that names a held file, and NameHeldFile, are the layer's
// for every lock wait.
#include "platform/process/lock_wait.h"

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

}  // namespace platform
