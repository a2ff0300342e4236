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

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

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
//
// A database's companions (its "-journal", "-wal" and "-shm") are their
// owner's alone (kCompanionMode), whatever the database's mode: whoever may
// open one may hold a lock on it, and a lock another user holds on a log's
// index makes every write of the database wait and fail. One made by
// SQLite is made so (SQLite asks for the database's mode, at the open and
// then with fchmod, which Guard replaces by ChmodCompanion); one found open
// to others is made so at its open. SQLite, as root, gives a companion the
// database's owner, so the database's owner still uses it.
inline constexpr mode_t kCompanionMode = 0600;
bool IsCompanion(std::string_view name);
int OpenFile(const char* path, int flags, int mode) noexcept;
// SQLite's "fchmod" once guarded, which it calls only on the companions it
// makes: the mode asked for, without any bit for others.
int ChmodCompanion(int fd, mode_t mode) noexcept;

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

// What the rollback journal beside database ("<database>-journal") is, for a
// database whose writers keep a write-ahead log (a database in that mode
// writes no rollback journal but the one of its switch into the log).
// Only a journal SQLite would play counts: a regular file whose first byte
// is not 0, while no connection holds the database's write lock (a switch
// into the log under way writes the first page through a journal of its
// own). Read through SQLite's own file layer, which shares this process's
// locks on the database instead of losing them at a close.
enum class JournalVerdict {
  // None SQLite would play; or the one a switch from rollback mode into the
  // log leaves when it is killed before it removes it (the first page alone,
  // as it was in rollback mode and as it stands but for the header fields
  // the switch changes, with the page count from before the change that the
  // database's first page and its size still give; or, for a database that
  // was new, no page and a database of one page at most), which SQLite rolls
  // back as the database's own; or, beside a database in rollback mode, the
  // journal of its own change cut short, proven by the database's first page
  // as it was before the change (equal to the first page as it stands but
  // for the header fields a change alters), which SQLite rolls back too; or
  // something of it could not be read, and SQLite decides as it always does.
  kNone,
  // The database keeps a log: the journal is another database's, left with a
  // database put back by hand, and played it would cost the database its
  // content.
  kBesideALog,
  // The database is in rollback mode (put back by hand) and the journal's
  // pages are of another size than the database's: another database's.
  kOfAnotherPageSize,
  // The database is in rollback mode and the journal may be that of its own
  // change, cut short: the database may hold half of it, and the journal
  // cannot be told from another database's of the same page size (it holds
  // no first page, or one that is not the database's).
  kMaybeItsOwnUnfinishedChange,
};
JournalVerdict JudgeJournal(const std::filesystem::path& database);

}  // namespace platform::sqlite_files
