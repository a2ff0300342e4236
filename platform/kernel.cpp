/*
 * Keeps named mutexes as exclusive flock locks on files below the root's kernel folder. A name is
 * split into a namespace and a bare name; the namespace picks the folder and the bare name plus
 * .lock the file, and creating and probing both build their path this way. The lock lives as long
 * as the descriptor in the returned handle. Releasing leaves the file in place, so its existence
 * does not mean the mutex is held.
 */
#include "platform/kernel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/root.h"

namespace platform::kernel {
namespace {

constexpr size_t kMaxNameBytes = 200;

// mkdir -m 0700 that accepts an existing real folder of ours and refuses
// links and folders of other users.
bool EnsurePrivateDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at the link itself, so a symlink that made mkdir report EEXIST fails the folder
  // test below instead of passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = ENOTDIR;
    return false;
  }
  // Tightens a folder that already existed with wider rights: 0755 & 077 is 055, so it is set to
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

std::optional<std::filesystem::path> LockFilePath(std::string_view full_name, bool create, int* error) {
  Namespace ns;
  std::string bare;
  if (!ParseObjectName(full_name, &ns, &bare)) {
    *error = EINVAL;
    return std::nullopt;
  }
  auto folder = NamespaceFolder(ns, create);
  if (!folder) {
    *error = errno ? errno : ENOENT;
    return std::nullopt;
  }
  return *folder / (bare + ".lock");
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
  // The explicit length 3 keeps the NUL in the set. A separator would spread the name over several
  // path parts, and a NUL would cut it short at c_str().
  if (bare.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) return false;
  *bare_name = std::string(bare);
  return true;
}

std::optional<std::filesystem::path> NamespaceFolder(Namespace ns, bool create) {
  const std::filesystem::path root = root::RootDir();
  const std::filesystem::path kernel_dir = root / "kernel";
  const std::filesystem::path dir =
      kernel_dir / (ns == Namespace::kGlobal ? std::string("Global") : "Local-" + std::to_string(root::LoginUid()));
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // Parent first, since mkdir makes a single level.
    if (!EnsurePrivateDir(kernel_dir) || !EnsurePrivateDir(dir)) return std::nullopt;
  }
  return dir;
}

MutexHandle::~MutexHandle() { Release(); }

MutexHandle& MutexHandle::operator=(MutexHandle&& other) noexcept {
  if (this != &other) {
    Release();
    // Taking the descriptor and leaving -1 behind keeps the other handle's destructor from closing
    // it.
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

CreateResult CreateNamedMutex(std::string_view full_name) {
  CreateResult result;
  int error = 0;
  const auto path = LockFilePath(full_name, true, &error);
  if (!path) {
    result.error = error;
    return result;
  }
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a descriptor inherited
  // through exec would keep it held after Release().
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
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
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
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

// An empty result means the state could not be told, as with a malformed name; callers must not
// read it as false.
std::optional<bool> IsNamedMutexHeld(std::string_view full_name) {
  int error = 0;
  const auto path = LockFilePath(full_name, false, &error);
  if (!path) return std::nullopt;
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == EACCES) return true;
    return std::nullopt;
  }
  std::optional<bool> held;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    held = false;
  } else if (errno == EWOULDBLOCK) {
    held = true;
  }
  ::close(fd);
  return held;
}

}  // namespace platform::kernel
