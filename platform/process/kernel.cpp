#include "platform/process/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/access/who_may_change.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/lock_file.h"
#include "platform/machine/root_dir.h"

namespace platform::kernel {
namespace {

constexpr size_t kMaxNameBytes = 200;

security::ObjectSecurity SecurityOrDefault(const security::ObjectSecurity* object_security) {
  return object_security ? *object_security : security::SessionObjectSecurity();
}

// Gives an object we may change the owner and mode it should have.
bool Secure(int fd, const struct stat& st, const security::ObjectSecurity& sec) {
  const mode_t want = S_ISDIR(st.st_mode) ? sec.folder_mode : sec.file_mode;
  if ((st.st_mode & 07777) == want &&
      (::geteuid() != 0 || access::JudgeOpen(fd, sec.owner, access::Kind::kFolder).owner == sec.owner)) {
    return true;
  }
  return security::ApplyObjectSecurity(fd, sec);
}

// Whether the file open as `fd` is root's with one name (its mode root's
// run may set).
bool RootsOneName(int fd) {
  const access::Answer judged = access::JudgeOpen(fd, 0, access::Kind::kSoleFile);
  return judged.owner == 0 && judged.names == 1;
}

// Creates the folder owner-only, or accepts an existing real folder that is
// ours or the session user's; refuses links and folders of anyone else. With
// roots_kept, a folder root keeps (root's alone) is accepted as it is too: a
// process that is not root walks it without owning it.
bool EnsurePrivateDir(const std::filesystem::path& dir, const security::ObjectSecurity& sec, bool roots_kept = false) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const access::Answer judged = access::JudgeOpen(fd, sec.owner, access::Kind::kFolder);
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (judged.owner == ::geteuid() || judged.owner == sec.owner);
  if (ok) {
    ok = Secure(fd, st, sec);
  } else if (roots_kept && S_ISDIR(st.st_mode) && ::geteuid() != 0 && access::JudgeOpen(fd, 0, access::Kind::kFolder)) {
    ok = true;
  } else {
    errno = ENOTDIR;
  }
  ::close(fd);
  return ok;
}

// A folder of named objects that a run as root keeps as its own: made
// root's, or taken back from the user an earlier run handed it to.
bool EnsureRootsDir(const std::filesystem::path& dir) {
  const mode_t mode = security::KeepsFoldersForLoginUser() ? security::kRootsFolderMode : 0700;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = security::TakeBack(fd, dir.string());
  ::close(fd);
  return ok;
}

std::string LocalName() { return "Local-" + std::to_string(root::LoginUid()); }

std::optional<std::filesystem::path> LockFilePath(std::string_view full_name, bool create,
                                                  const security::ObjectSecurity* sec, int* error, Namespace* ns) {
  std::string bare;
  if (!ParseObjectName(full_name, ns, &bare)) {
    *error = EINVAL;
    return std::nullopt;
  }
  auto folder = NamespaceFolder(*ns, create, sec);
  if (!folder) {
    *error = errno ? errno : ENOENT;
    return std::nullopt;
  }
  return *folder / (bare + ".lock");
}

// A lock on the whole file, owned by the open file description (as an flock
// is, so a second open in the same process conflicts), which unlike an flock
// can be tested without taking it (F_OFD_GETLK).
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long the file grows
  lock.l_pid = 0;  // required for the OFD commands
  return lock;
}

}  // namespace

bool ParseObjectName(std::string_view full_name, Namespace* ns, std::string* bare_name) {
  std::string_view bare = full_name;
  *ns = Namespace::kLocal;
  if (bare.starts_with("Global\\")) {
    *ns = Namespace::kGlobal;
    bare.remove_prefix(7);
  } else if (bare.starts_with("Local\\")) {
    bare.remove_prefix(6);
  }
  if (bare.empty() || bare.size() > kMaxNameBytes || bare == "." || bare == "..") return false;
  if (bare.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) return false;
  *bare_name = std::string(bare);
  return true;
}

std::optional<std::filesystem::path> NamespaceFolder(Namespace ns, bool create,
                                                     const security::ObjectSecurity* object_security) {
  const std::filesystem::path root = root::RootDir();
  const std::filesystem::path kernel_dir = root / "kernel";
  const std::filesystem::path dir = kernel_dir / (ns == Namespace::kGlobal ? std::string("Global") : LocalName());
  if (create) {
    fs::MakeFoldersTelling(root);
    const auto sec = SecurityOrDefault(object_security);
    if (::geteuid() != 0) {
      // kernel/ and Global may be root's (a root only root may change): they
      // are walked as they are, and the process makes its own objects in its
      // Local-<uid>, which root's run made for it.
      if (!EnsurePrivateDir(kernel_dir, sec, true) || !EnsurePrivateDir(dir, sec, ns == Namespace::kGlobal)) {
        return std::nullopt;
      }
      return dir;
    }
    // Root keeps the folders, so that nobody else may add, replace or remove
    // what root's later runs open there; the login user's own namespace is
    // the user's, made here since the user may not make it.
    if (!EnsureRootsDir(kernel_dir)) return std::nullopt;
    const std::filesystem::path users = kernel_dir / LocalName();
    if (security::KeepsFoldersForLoginUser()) {
      if (!EnsurePrivateDir(users, sec)) return std::nullopt;
      if (ns == Namespace::kLocal) return dir;
    }
    if (!EnsureRootsDir(dir)) return std::nullopt;
  }
  return dir;
}

MutexHandle::~MutexHandle() { Release(); }

MutexHandle& MutexHandle::operator=(MutexHandle&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void MutexHandle::Release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
  }
}

namespace {

// Whether the name still gives the file open as fd: a lock file root
// replaced since it was opened holds nobody's lock that counts.
bool StillNamed(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Rounds of opening a lock file of root's Global whose name was given
// another file meanwhile (one not root's alone, replaced by another run).
constexpr int kTakeRounds = 4;

// Opens the lock file and places a whole-file lock of `type` on it.
CreateResult Take(std::string_view full_name, const security::ObjectSecurity* object_security, short type) {
  CreateResult result;
  int error = 0;
  Namespace ns;
  const auto sec = SecurityOrDefault(object_security);
  const auto path = LockFilePath(full_name, true, &sec, &error, &ns);
  if (!path) {
    result.error = error;
    return result;
  }
  // As root, a lock file of Global is root's alone, so that no other user
  // can hold what root's runs take: one that is not (an older root's,
  // handed to the login user) is replaced. In the user's own namespace, a
  // lock file that stood there already is the user's to keep as it is.
  const bool roots = ::geteuid() == 0 && ns == Namespace::kGlobal;
  for (int round = 0;; ++round) {
    bool made = false;
    const auto open_lock = [&] {
      if (roots) return fs::host::OpenRootsLockFile(*path, O_RDWR);
      if (::geteuid() != 0) return fs::host::OpenRegularFile(*path, O_RDWR | O_CREAT, 0600);
      int lock_fd = fs::host::OpenRegularFile(*path, O_RDWR | O_CREAT | O_EXCL, 0600);
      made = lock_fd >= 0;
      if (lock_fd < 0 && errno == EEXIST) lock_fd = fs::host::OpenRegularFile(*path, O_RDWR);
      return lock_fd;
    };
    int fd = open_lock();
    // A lock file that is no regular file (a folder, FIFO or link) can never be
    // locked: it is set aside and a fresh one made, so the name is not lost.
    if (fd < 0 && errno != EACCES && fs::host::KindAt(*path) == fs::EntryKind::kOther &&
        fs::host::SetAsideTelling(*path)) {
      fd = open_lock();
    }
    if (fd < 0) {
      const int open_error = errno;
      if (open_error == EACCES && fs::host::KindAt(*path) != fs::EntryKind::kNone) {
        // Another user's object that we may not open: it exists, and is taken.
        result.status = CreateStatus::kAlreadyExists;
      } else {
        // Nothing there we may open, or none we may make (in a folder root keeps).
        result.error = open_error;
      }
      return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      result.error = errno ? errno : EINVAL;
      ::close(fd);
      return result;
    }
    // Another holder's file may not be ours to change; the lock works all the
    // same. Root changes a file it did not make in the user's namespace only
    // when it is root's alone in a folder of root's alone.
    if (!roots &&
        (::geteuid() != 0 || made ||
         (RootsOneName(fd) && access::JudgeAt(AT_FDCWD, path->parent_path().c_str(), 0, access::Kind::kFolder)))) {
      Secure(fd, st, sec);
    }
    struct flock lock = WholeFile(type);
    const bool locked = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    const int lock_error = errno;
    if (roots && round + 1 < kTakeRounds && !StillNamed(fd, *path)) {
      ::close(fd);
      continue;
    }
    if (!locked) {
      if (lock_error == EAGAIN || lock_error == EACCES) {
        result.status = CreateStatus::kAlreadyExists;
      } else {
        result.error = lock_error;
      }
      ::close(fd);
      return result;
    }
    result.status = CreateStatus::kCreated;
    result.handle = MutexHandle(fd);
    return result;
  }
}

}  // namespace

CreateResult CreateNamedMutex(std::string_view full_name, const security::ObjectSecurity* object_security) {
  return Take(full_name, object_security, F_WRLCK);
}

CreateResult HoldNamedMarker(std::string_view full_name, const security::ObjectSecurity* object_security) {
  return Take(full_name, object_security, F_RDLCK);
}

std::optional<bool> IsNamedMutexHeld(std::string_view full_name) {
  int error = 0;
  Namespace ns;
  const auto path = LockFilePath(full_name, false, nullptr, &error, &ns);
  if (!path) return std::nullopt;
  // Only a regular file can be locked, so nobody holds what else stands
  // there; it is never opened for reading, which a FIFO would hold.
  const int fd = fs::host::OpenRegularFile(*path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) return false;
    if (errno == EACCES) return true;
    return std::nullopt;
  }
  // As root, a lock file in a Global of root's alone that is not root's
  // alone is none of root's objects: whoever holds it, the next take
  // replaces it.
  if (::geteuid() == 0 && ns == Namespace::kGlobal &&
      access::JudgeAt(AT_FDCWD, path->parent_path().c_str(), 0, access::Kind::kFolder) &&
      !access::JudgeOpen(fd, 0, access::Kind::kLockFile)) {
    ::close(fd);
    return false;
  }
  // Asks whether an exclusive lock could be placed, which any holder,
  // exclusive or shared, would prevent; nothing is taken, so a holder
  // starting at this instant is never turned away by the test.
  struct flock lock = WholeFile(F_WRLCK);
  std::optional<bool> held;
  if (::fcntl(fd, F_OFD_GETLK, &lock) == 0) held = lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace platform::kernel
