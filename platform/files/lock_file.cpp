#include "platform/files/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/access/who_may_change.h"
#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"

namespace platform::fs::host {
namespace {

// Replacing one that is not root's alone, then opening the name again: more
// than a few rounds means something keeps putting another file there.
constexpr int kLockFileRounds = 8;

// Takes from a file just made what would let another open it: the entries
// a default ACL of the folder gave it, and any mode bit for others.
bool MakeOwnerOnly(int fd) { return access::RemoveAcls(fd) && ::fchmod(fd, 0600) == 0; }

bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A lock file root's alone with no name yet (O_TMPFILE), so that nobody
// opens it before it is so; -1 with errno set.
int MakeUnnamed(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid() || !MakeOwnerOnly(fd.get())) return -1;
  return fd.Release();
}

bool Name(int fd, const std::filesystem::path& at) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Makes the lock file where nothing stands: -1 with EEXIST when another
// process made one first.
int MakeAt(const std::filesystem::path& path) {
  UniqueFd fd(MakeUnnamed(path));
  if (!fd.valid() && NoUnnamedFiles(errno)) {
    // A file system without unnamed files: made in place, and made root's
    // alone at once.
    fd = UniqueFd(OpenRegularFile(path, O_RDWR | O_CREAT | O_EXCL, 0600));
    if (fd.valid() && !MakeOwnerOnly(fd.get())) return -1;
    return fd.Release();
  }
  if (!fd.valid() || !Name(fd.get(), path)) return -1;
  return fd.Release();
}

// Removes the name when it still gives the file `was` describes.
bool RemoveIfStill(const std::filesystem::path& path, const struct stat& was) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT;
  if (now.st_dev != was.st_dev || now.st_ino != was.st_ino) return true;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::filesystem::path TemporaryName(const std::filesystem::path& path) {
  static std::atomic<unsigned> count{0};
  return path.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

// Puts a fresh lock file at the name in place of the file `bad` describes,
// in one step (RENAME_EXCHANGE), and removes that file's name. The fresh
// file is held alone (by both kinds of lock the layer's lock files take)
// until it has its place: when another process replaced the same file
// first, this one's stood at the name for a moment before it is exchanged
// back and removed, and nobody may hold it meanwhile. False, errno set, when
// the name cannot be changed.
bool Replace(const std::filesystem::path& path, const struct stat& bad) {
  UniqueFd fresh(MakeUnnamed(path));
  if (!fresh.valid()) return NoUnnamedFiles(errno) && RemoveIfStill(path, bad);
  ::flock(fresh.get(), LOCK_EX | LOCK_NB);
  struct flock alone {};
  alone.l_type = F_WRLCK;
  alone.l_whence = SEEK_SET;
  ::fcntl(fresh.get(), F_OFD_SETLK, &alone);
  const std::filesystem::path temporary = TemporaryName(path);
  if (!Name(fresh.get(), temporary)) return false;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    if (error == EINVAL) return RemoveIfStill(path, bad);  // no exchange on this file system
    errno = error;
    return error == ENOENT;  // gone meanwhile: made afresh when the name is opened again
  }
  struct stat displaced {};
  if (::lstat(temporary.c_str(), &displaced) == 0 &&
      (displaced.st_dev != bad.st_dev || displaced.st_ino != bad.st_ino)) {
    // Another process's fresh file, put there since `bad` was looked at.
    ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  }
  return ::unlink(temporary.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

int OpenRootsLockFile(const std::filesystem::path& path, int flags) {
  for (int round = 0; round < kLockFileRounds; ++round) {
    UniqueFd fd(OpenRegularFile(path, flags));
    if (!fd.valid()) {
      if (errno != ENOENT) return -1;
      const int made = MakeAt(path);
      if (made >= 0 || errno != EEXIST) return made;
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (access::JudgeOpen(fd.get(), 0, access::Kind::kLockFile)) return fd.Release();
    fd.Reset();
    if (!Replace(path, st)) return -1;
  }
  errno = EAGAIN;
  return -1;
}

int OpenLockFile(const std::filesystem::path& path, int flags, mode_t mode) {
  bool roots = false;
  if (::geteuid() == 0) {
    const UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    roots = folder.valid() && static_cast<bool>(access::JudgeOpen(folder.get(), 0, access::Kind::kFolder));
  }
  const auto open = [&] {
    return roots ? OpenRootsLockFile(path, flags) : OpenRegularFile(path, flags | O_CREAT, mode);
  };
  int fd = open();
  if (fd < 0 && errno != EACCES && KindAt(path) == EntryKind::kOther && SetAsideTelling(path)) fd = open();
  return fd;
}

}  // namespace platform::fs::host

namespace platform::fs {

bool TryFileLock(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace platform::fs
