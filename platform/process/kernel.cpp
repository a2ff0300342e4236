#include "platform/process/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine/root.h"
#include "platform/files/fs.h"

namespace platform::kernel {
namespace {

constexpr size_t kMaxNameBytes = 200;

security::ObjectSecurity SecurityOrDefault(const security::ObjectSecurity* object_security) {
  return object_security ? *object_security : security::SessionObjectSecurity();
}

// Gives an object we may change the owner and mode it should have.
bool Secure(int fd, const struct stat& st, const security::ObjectSecurity& sec) {
  const mode_t want = S_ISDIR(st.st_mode) ? sec.folder_mode : sec.file_mode;
  if ((st.st_mode & 07777) == want && (st.st_uid == sec.owner || ::geteuid() != 0)) return true;
  return security::ApplyObjectSecurity(fd, sec);
}

// Creates the folder owner-only, or accepts an existing real folder that is
// ours or the session user's; refuses links and folders of anyone else.
bool EnsurePrivateDir(const std::filesystem::path& dir, const security::ObjectSecurity& sec) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == sec.owner);
  if (ok) {
    ok = Secure(fd, st, sec);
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

// Whether the folder is root's alone, so that nobody else placed what is in it.
bool RootsAloneFolder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool alone = security::RootsAlone(fd);
  ::close(fd);
  return alone;
}

std::string LocalName() { return "Local-" + std::to_string(root::LoginUid()); }

std::optional<std::filesystem::path> LockFilePath(std::string_view full_name, bool create,
                                                  const security::ObjectSecurity* sec, int* error) {
  Namespace ns;
  std::string bare;
  if (!ParseObjectName(full_name, &ns, &bare)) {
    *error = EINVAL;
    return std::nullopt;
  }
  auto folder = NamespaceFolder(ns, create, sec);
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
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    const auto sec = SecurityOrDefault(object_security);
    if (::geteuid() != 0) {
      if (!EnsurePrivateDir(kernel_dir, sec) || !EnsurePrivateDir(dir, sec)) return std::nullopt;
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

// Opens the lock file and places a whole-file lock of `type` on it.
CreateResult Take(std::string_view full_name, const security::ObjectSecurity* object_security, short type) {
  CreateResult result;
  int error = 0;
  const auto sec = SecurityOrDefault(object_security);
  const auto path = LockFilePath(full_name, true, &sec, &error);
  if (!path) {
    result.error = error;
    return result;
  }
  // As root, a lock file that stood there already is another's to keep as
  // it is: it may be the user's, or a link of theirs to a file of root's.
  bool made = false;
  const auto open_lock = [&] {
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
    if (errno == EACCES) {
      // Another user's mutex that we may not open: it is taken.
      result.status = CreateStatus::kAlreadyExists;
    } else {
      result.error = errno;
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
  // same. Root changes a file it did not make only when it is root's alone
  // in a folder of root's alone (a lock file root's own run made there).
  if (::geteuid() != 0 || made || (st.st_uid == 0 && st.st_nlink == 1 && RootsAloneFolder(path->parent_path()))) {
    Secure(fd, st, sec);
  }
  struct flock lock = WholeFile(type);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      result.status = CreateStatus::kAlreadyExists;
    } else {
      result.error = errno;
    }
    ::close(fd);
    return result;
  }
  result.status = CreateStatus::kCreated;
  result.handle = MutexHandle(fd);
  return result;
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
  const auto path = LockFilePath(full_name, false, nullptr, &error);
  if (!path) return std::nullopt;
  // Only a regular file can be locked, so nobody holds what else stands
  // there; it is never opened for reading, which a FIFO would hold.
  const int fd = fs::host::OpenRegularFile(*path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) return false;
    if (errno == EACCES) return true;
    return std::nullopt;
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
