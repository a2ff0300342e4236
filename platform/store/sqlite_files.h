// Every file SQLite opens in this process goes through the file layer's rule
// for stored files (platform/files/fs.h): the databases, their rollback journals
// (-journal), logs (-wal) and shared-memory indexes (-shm), and any other
// file of SQLite's (super-journals, temporary files). Each is opened without
// blocking and without following a link, and used only when fstat shows a
// regular file; a FIFO planted at a journal's name fails the statement at
// once instead of holding the thread in open(2) where no stop reaches it.
//
// SQLite's unix file-system layer (the default one, and every "unix-*"
// variant, which share one table of system calls) opens all of these
// through its replaceable "open" system call, and a database's folder (to
// sync it after a journal came or went) through "openDirectory"; Guard
// replaces both, once, for the whole process, so the reporting SDK's store
// is reached too although that library knows nothing of this layer. What
// stands at the names is still set aside before a database opens
// (fs::SetAsideOddDatabaseFiles); this is the rule at the open itself,
// which also covers what is planted in between.
#pragma once

#include <filesystem>
#include <string>

struct sqlite3;

namespace platform::sqlite_files {

// Replaces SQLite's opens (OpenFile, OpenFolderOf) in the whole process the
// first time it is called; later calls do nothing. True when they are in
// force (false only for a SQLite whose default layer has no such calls).
// SQLite's table of system calls is not locked: Guard must come before any
// thread opens a database. The registry and the local databases call it
// before each open; a program in which another library opens SQLite files
// (the installer, for the reporting SDK) calls it at start.
bool Guard();

// SQLite's "open" once guarded: fs::host::OpenRegularFile (O_NONBLOCK,
// O_NOFOLLOW, O_NOCTTY, fstat; O_NONBLOCK cleared again), so anything but a
// regular file fails with ELOOP (a link), EISDIR (a folder) or ENXIO (a
// FIFO, a socket, a device), which SQLite reports as a file it cannot open.
// SQLite's own devices, /dev/urandom (its randomness) and /dev/null (which
// it opens to fill a standard descriptor's number), are opened as asked.
int OpenFile(const char* path, int flags, int mode) noexcept;

// SQLite's "openDirectory" once guarded: the folder of `file` (up to its
// last "/"; "." for a name without one) opened read-only with O_DIRECTORY
// and without following a link, its descriptor in *fd. SQLITE_OK, or
// SQLITE_CANTOPEN with *fd -1 (SQLite then skips the folder's sync).
int OpenFolderOf(const char* file, int* fd) noexcept;

// Reads every page of the open database db as PRAGMA quick_check does, the
// one look at a database's pages when it is first opened: SQLITE_OK when
// they hold together, SQLITE_CORRUPT when one does not (SQLite's first
// finding in *finding, when given), or the code of a failure to read them
// at all (busy, I/O, no memory), which says nothing of the pages.
int CheckPages(sqlite3* db, std::string* finding = nullptr);

// Whether the rollback journal beside database ("<database>-journal") can
// be no journal of its own although SQLite's first read would play it into
// the database, for a database whose writers keep a write-ahead log (a
// database in that mode writes no rollback journal but the one of its
// switch into the log, so any other beside it is another database's, left
// with a database put back by hand): the database's header says it keeps
// a log, or is in rollback mode (on its way into the log, or put back by
// hand), the journal is a regular file whose first byte is not 0 (what
// SQLite takes for a hot journal), no connection holds the database's write
// lock (a database switched into the log under way writes its first page
// through a journal of its own, and says so in that page once it is
// written), and the journal is not the one such a switch leaves when it is
// killed before it removes it: the first page alone, as it was in rollback
// mode and as it stands but for the header fields the switch changes, with
// the page count from before the change that the database's first page and
// its size still give (or, for a database that was new, no page and a
// database of one page at most); that one is the database's own, and
// SQLite rolls it back. Read through SQLite's own file layer, which shares
// this process's locks on the database instead of losing them at a close.
// False whenever one of them cannot be read: SQLite then decides as it
// always does.
bool JournalIsForeign(const std::filesystem::path& database);

}  // namespace platform::sqlite_files
