// The lock files of a run as root (the named objects' lock files in
// kernel/Global, the hives' "<hive>.lock"): a lock file another user can
// open is a lock another user can hold (flock and a shared lock need only a
// descriptor for reading), and every run of root's that takes it then waits
// for that user or gives up. So such a lock file is root's alone, and one
// that is not (an older root's: handed to the login user, or made 0644) is
// replaced, not used.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace platform::fs::host {

// Opens the lock file at `path` (flags: O_RDONLY or O_RDWR) for a process as
// root, never following a link: a file root's alone is used as it is; where
// nothing stands, one is made root's alone (0600, no ACL, whatever the
// folder's default ACL says) before it gets its name; a regular file that is
// not root's alone is replaced by such a one in one step for every process
// that opens the name, and removed without being followed or changed (the
// file it is a second name of stays as it is). -1 with errno set when it
// cannot be had, ELOOP, EISDIR or ENXIO among them for what is no regular
// file (the caller sets that aside, as it does any odd entry).
int OpenRootsLockFile(const std::filesystem::path& path, int flags);

// Opens the lock file at `path` as every store's lock file is opened, never
// following a link: as root in a folder of root's alone (a root only root
// may change), through OpenRootsLockFile; otherwise the run's own, made
// with `mode` where nothing stands. What stands at the name that is no
// regular file (a folder, FIFO or link) can never be locked: it is set
// aside with its line and a fresh file made, so the name is not lost. -1
// with errno set when it cannot be had.
int OpenLockFile(const std::filesystem::path& path, int flags, mode_t mode = 0600);

}  // namespace platform::fs::host

namespace platform::fs {

// The one way a lock is taken, or let go, without waiting: flock's
// `operation` (LOCK_SH, LOCK_EX or LOCK_UN) with LOCK_NB, tried again when a
// signal broke in. True when taken (or let go); else false with errno set,
// EWOULDBLOCK when another holds it. A wait is WaitForFileLock's
// (platform/process/lock_wait.h): bounded, named once, ended by the stop.
bool TryFileLock(int fd, int operation);

}  // namespace platform::fs
