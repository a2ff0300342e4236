// The stores a run keeps below the root, looked at before the run begins:
// one that exists but cannot be used would otherwise read as empty (an
// unreadable database as no row, a hive as no engine installed) or fail
// late, after a download, with nothing said.
#pragma once

#include <string>

namespace boot {

// Empty when the root folder can be reached, or does not exist yet;
// otherwise one line naming it and saying why it cannot be used (a folder
// on the way that may not be searched, an I/O error).
std::string RootProblem();

// Empty when the folders the run writes below the drive (Program Files,
// ProgramData, the user's temporary and application-data folders, the
// databases' folder) are folders this process may create
// files in, and each of the databases there, and each of its journals
// (-journal, -wal, -shm), is a regular file it may read and write, or
// missing, or odd (set aside when opened), at a path SQLite can open.
// Otherwise one line naming the first path that cannot be used and why. What stands where one of those folders belongs and is neither a
// folder nor a link (a file, a FIFO, a device) is set aside like any odd
// entry, logged, and the folder made.
std::string StoreProblem();

}  // namespace boot
