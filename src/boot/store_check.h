// The stores a run keeps below the root, looked at before the run begins:
// one that exists but cannot be used would otherwise read as empty (an
// unreadable database as no row, a hive as no engine installed) or fail
// late, after a download, with nothing said.
#pragma once

#include <string>
#include <vector>

namespace boot {

// Empty when the root folder can be reached, or does not exist yet;
// otherwise one line naming it and saying why it cannot be used (a folder
// on the way that may not be searched, an I/O error).
std::string RootProblem();

// Empty when the folders the run writes below the drive (Program Files,
// ProgramData, the user's temporary folder and the product's in it, the
// application-data folder, the databases' folder) are folders this process
// may create files in, and each of the databases there, and each of its
// journals (-journal, -wal, -shm), is a regular file it may read and write,
// or missing, or odd (set aside when opened), at a path SQLite can open.
// Otherwise one line naming the first path that cannot be used and why.
// What stands where one of those folders belongs and is neither a
// folder nor a link (a file, a FIFO, a device) is set aside like any odd
// entry, logged, and the folder made.
std::string StoreProblem();

// Empty unless something stands in the way of one of the folders given
// (the install, data and download folders the run is set up with): a link
// that leads to no folder, or something else that is no folder, at the
// folder or on its way. Then one line naming the folder and what is in the
// way. Nothing is made: a folder the run may not need stays unmade.
std::string InstallFolderProblem(const std::vector<std::u16string>& folders);

}  // namespace boot
