#include "farsel_sdk/src/report/utils/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "farsel_sdk/src/report/farsel_client.h"

namespace utils {
namespace {

std::atomic<Farsel::FileSetAsideHandler> g_set_aside_handler{nullptr};
std::atomic<Farsel::FileLockPause> g_lock_pause{nullptr};

// Pauses between tries of a lock, in milliseconds; the last one repeats.
constexpr int kLockPauses[] = {1, 2, 5, 10, 20, 50, 100};

// Moves from to to, never replacing what is at to; 0 or an errno value.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a second name, then the first
  // removed; a folder (which cannot be linked) after a look at the name.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

// Whether something stands at path: 1 yes, 0 no, -1 the name cannot be used
// at all (too long, a folder on the way that is none or cannot be searched),
// errno telling why.
int Taken(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

}  // namespace

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    ::close(fd);
    errno = error;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

FileKind KindAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? FileKind::kNone : FileKind::kUnknown;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return FileKind::kUnknown;
  }
  ::close(fd);
  return S_ISREG(st.st_mode) ? FileKind::kFile : FileKind::kOdd;
}

bool IsOddFile(const std::string& path) { return KindAt(path) == FileKind::kOdd; }

std::optional<std::string> MoveAsideSet(const std::vector<std::string>& names, const std::string& suffix) {
  constexpr unsigned kMaxTags = 10000;
  const auto tag = [&](unsigned n) { return n == 0 ? suffix : suffix + "." + std::to_string(n); };
  // A name that cannot be used ends the search: every other tag would only
  // make it longer.
  unsigned n = 0;
  for (; n < kMaxTags; ++n) {
    bool free = true;
    for (const std::string& name : names) {
      const int taken = Taken(name + tag(n));
      if (taken < 0) return std::nullopt;
      if (taken > 0) {
        free = false;
        break;
      }
    }
    if (free) break;
  }
  if (n == kMaxTags) return std::nullopt;
  for (const std::string& name : names) {
    int error = EEXIST;
    for (unsigned m = n; error == EEXIST && m < kMaxTags; ++m) error = MoveNoReplace(name, name + tag(m));
    if (error != 0 && error != ENOENT) return std::nullopt;  // ENOENT: nothing stands there
  }
  return tag(n);
}

std::string CorruptSuffix() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ".corrupt-" + std::to_string(seconds);
}

std::optional<std::string> SetAsideOddFile(const std::string& path) {
  if (!IsOddFile(path)) return std::nullopt;
  const std::string suffix = CorruptSuffix();
  const std::optional<std::string> tag = MoveAsideSet({path}, suffix);
  const int error = errno;
  if (const Farsel::FileSetAsideHandler handler = g_set_aside_handler.load()) {
    handler(path, path + tag.value_or(suffix), tag.has_value());
  }
  errno = error;
  return tag ? path + *tag : std::string();
}

int OpenRegularFileSettingAside(const std::string& path, int flags, mode_t mode,
                                std::optional<std::string>* set_aside) {
  const int fd = OpenRegularFile(path, flags, mode);
  if (fd >= 0 || (errno != ELOOP && errno != EISDIR && errno != ENXIO)) return fd;
  const std::optional<std::string> kept = SetAsideOddFile(path);
  if (set_aside != nullptr) *set_aside = kept;
  if (!kept || kept->empty()) {
    errno = ENXIO;
    return -1;
  }
  return OpenRegularFile(path, flags, mode);
}

bool LockWithin(int fd, int operation, std::chrono::milliseconds limit) {
  std::chrono::milliseconds waited{0};
  for (size_t i = 0;; ++i) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited >= limit) return false;
    const std::chrono::milliseconds pause =
        std::min(std::chrono::milliseconds(kLockPauses[std::min(i, std::size(kLockPauses) - 1)]), limit - waited);
    if (const Farsel::FileLockPause host = g_lock_pause.load()) {
      if (host(pause)) {
        errno = EWOULDBLOCK;
        return false;
      }
    } else {
      std::this_thread::sleep_for(pause);
    }
    waited += pause;
  }
}

}  // namespace utils

Farsel::FileLockPause Farsel::SetFileLockPause(FileLockPause pause) { return utils::g_lock_pause.exchange(pause); }

Farsel::FileSetAsideHandler Farsel::SetFileSetAsideHandler(FileSetAsideHandler handler) {
  return utils::g_set_aside_handler.exchange(handler);
}
