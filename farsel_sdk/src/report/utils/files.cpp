#include "farsel_sdk/src/report/utils/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace utils {
namespace {

std::atomic<Farsel::FileSetAsideHandler> g_set_aside_handler{nullptr};
std::atomic<Farsel::FileLockPause> g_lock_pause{nullptr};
std::atomic<Farsel::FileLockWaitHandler> g_lock_wait_handler{nullptr};

// Pauses between tries of a lock when no timer can interrupt a blocking
// wait, in milliseconds; the last one repeats.
constexpr int kLockPauses[] = {1, 2, 5, 10, 20, 50, 100};
// How often a blocking wait for a lock looks at its limit and the stop.
constexpr std::chrono::milliseconds kLockWaitTick{50};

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

// The lock files whose wait this process gave up: the holder kept the lock
// past a whole wait (stopped, hung), and waiting for it again at every event
// would cost each event the same wait. Known by device and inode, and by the
// inode's change time when it was given up: a file made after the given-up
// one went may get its inode number again, but not that time, so it is
// waited for as any file is. Never destroyed, so no thread meets it torn
// down at exit.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const { return std::tie(device, inode) < std::tie(other.device, other.inode); }
};
struct ChangeTime {
  time_t seconds;
  long nanoseconds;
  bool operator==(const ChangeTime&) const = default;
};
struct GivenUpFiles {
  std::mutex mu;
  std::map<FileId, ChangeTime> files;
  std::atomic<bool> any{false};  // files is not empty: a lock had needs no fstat
};
GivenUpFiles& GivenUp() {
  static auto* given_up = new GivenUpFiles;
  return *given_up;
}

std::optional<std::pair<FileId, ChangeTime>> IdOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair(FileId{st.st_dev, st.st_ino}, ChangeTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec});
}

bool WasGivenUp(int fd) {
  GivenUpFiles& given_up = GivenUp();
  if (!given_up.any.load()) return false;
  const auto id = IdOf(fd);
  if (!id) return false;
  std::lock_guard lock(given_up.mu);
  const auto it = given_up.files.find(id->first);
  if (it == given_up.files.end()) return false;
  if (it->second == id->second) return true;
  // Another file with the inode number, or the file changed since: waited
  // for again, and given up again if it is still held.
  given_up.files.erase(it);
  given_up.any = !given_up.files.empty();
  return false;
}

void RememberGivenUp(int fd) {
  const auto id = IdOf(fd);
  if (!id) return;
  GivenUpFiles& given_up = GivenUp();
  std::lock_guard lock(given_up.mu);
  given_up.files.insert_or_assign(id->first, id->second);
  given_up.any = true;
}

void ForgetGivenUp(int fd) {
  GivenUpFiles& given_up = GivenUp();
  if (!given_up.any.load()) return;
  const auto id = IdOf(fd);
  std::lock_guard lock(given_up.mu);
  if (id) given_up.files.erase(id->first);
  given_up.any = !given_up.files.empty();
}

// One try without waiting; a signal only tries again.
bool TryLock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether the host wants lock waits to end now (its stop).
bool LockWaitStopped() {
  const Farsel::FileLockPause host = g_lock_pause.load();
  return host != nullptr && host(std::chrono::milliseconds(0));
}

// The signal of the lock wait's timer: its handler does nothing, and it is
// installed without SA_RESTART, so a blocking flock it reaches returns EINTR.
// Looked at for each wait, since the program may set a handler of its own
// for the signal at any time: one there (or the signal ignored) wins, and
// 0 is answered; the SDK's own handler is installed where there is none.
// A program that sets its handler while a wait is under way only takes that
// wait's ticks; the next wait sees it.
void OnLockWaitTick(int) {}
bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &OnLockWaitTick;
}
bool IsNone(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}
int LockWaitSignal() {
  const int number = SIGRTMAX - 4;
  // Two of the SDK's waits that install the handler at once do not take
  // each other's for the program's.
  static std::mutex mu;
  std::lock_guard lock(mu);
  struct sigaction old {};
  if (::sigaction(number, nullptr, &old) != 0) return 0;
  if (IsOurs(old)) return number;
  if (!IsNone(old)) return 0;
  struct sigaction tick {};
  tick.sa_handler = &OnLockWaitTick;
  sigemptyset(&tick.sa_mask);
  tick.sa_flags = 0;
  if (::sigaction(number, &tick, &old) != 0) return 0;
  if (IsNone(old)) return number;
  // The program set its own between the look and the change: it stays.
  ::sigaction(number, &old, nullptr);
  return 0;
}

// Waits for the lock in the kernel's queue: a blocking flock, had the
// moment its holder lets go, as another process's blocking flock would have
// it. A timer of this thread's interrupts the call every kLockWaitTick, so
// that the end of the limit and the host's stop are looked at; a tick that
// comes just before the call only costs the next tick. The tick's signal
// stays unblocked until the timer is gone, so a tick still pending then is
// delivered (to the handler that does nothing) as timer_delete returns and
// cuts no later call of the thread short. Whether the lock was had (errno
// EWOULDBLOCK at the limit or the stop); nullopt when no timer could be
// set, before anything was waited for.
std::optional<bool> WaitInKernelQueue(int fd, int operation, const std::string& path, std::chrono::milliseconds limit) {
  const int number = LockWaitSignal();
  if (number == 0) return std::nullopt;
  sigset_t tick;
  sigemptyset(&tick);
  sigaddset(&tick, number);
  sigset_t before;
  if (pthread_sigmask(SIG_UNBLOCK, &tick, &before) != 0) return std::nullopt;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = number;
  event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id
  constexpr long kTickNs = std::chrono::nanoseconds(kLockWaitTick).count();
  const itimerspec every{{0, kTickNs}, {0, kTickNs}};
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return std::nullopt;
  }
  if (::timer_settime(timer, 0, &every, nullptr) != 0) {
    ::timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  int error = EWOULDBLOCK;
  bool locked = false;
  for (;;) {
    if (flock(fd, operation) == 0) {
      locked = true;
      break;
    }
    if (errno != EINTR) {
      error = errno;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || LockWaitStopped()) break;
    if (now - start >= kNameHeldSharedFileAfter) NameHeldFile(path, limit);
  }
  ::timer_delete(timer);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!locked) errno = error;
  return locked;
}

// The same wait in short pauses that the host's pause may end early, tried
// without blocking between them: when no timer can interrupt a blocking
// flock.
bool WaitInPauses(int fd, int operation, const std::string& path, std::chrono::milliseconds limit) {
  std::chrono::milliseconds waited{0};
  for (size_t i = 0; waited < limit; ++i) {
    if (waited >= kNameHeldSharedFileAfter) NameHeldFile(path, limit);
    const std::chrono::milliseconds pause =
        std::min(std::chrono::milliseconds(kLockPauses[std::min(i, std::size(kLockPauses) - 1)]), limit - waited);
    if (const Farsel::FileLockPause host = g_lock_pause.load()) {
      if (host(pause)) break;
    } else {
      std::this_thread::sleep_for(pause);
    }
    waited += pause;
    if (TryLock(fd, operation)) return true;
    if (errno != EWOULDBLOCK) return false;
  }
  errno = EWOULDBLOCK;
  return false;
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

void NameHeldFile(const std::string& path, std::chrono::milliseconds limit) {
  static std::mutex mu;
  static auto* named = new std::set<std::string>;  // never destroyed: a waiting thread may outlive exit
  {
    std::lock_guard lock(mu);
    if (!named->insert(path).second) return;
  }
  FARSEL_LOG(Farsel::kWarn) << path << " is held by another program; waiting up to "
                            << std::chrono::ceil<std::chrono::seconds>(limit).count() << " s";
  if (const Farsel::FileLockWaitHandler handler = g_lock_wait_handler.load()) handler(path, limit);
}

bool LockWithin(int fd, int operation, const std::string& path, std::chrono::milliseconds limit) {
  if (TryLock(fd, operation)) {
    // Free once, so not held for good: a later wait waits again.
    ForgetGivenUp(fd);
    return true;
  }
  if (errno != EWOULDBLOCK) return false;
  bool locked = false;
  if (!WasGivenUp(fd) && !LockWaitStopped()) {
    const std::optional<bool> queued = WaitInKernelQueue(fd, operation, path, limit);
    locked = queued ? *queued : WaitInPauses(fd, operation, path, limit);
    if (locked || errno != EWOULDBLOCK) return locked;
  }
  RememberGivenUp(fd);
  errno = EWOULDBLOCK;
  return false;
}

Farsel::FileLockPause HostLockPause() { return g_lock_pause.load(); }

}  // namespace utils

Farsel::FileLockPause Farsel::SetFileLockPause(FileLockPause pause) { return utils::g_lock_pause.exchange(pause); }

Farsel::FileLockWaitHandler Farsel::SetFileLockWaitHandler(FileLockWaitHandler handler) {
  return utils::g_lock_wait_handler.exchange(handler);
}

Farsel::FileSetAsideHandler Farsel::SetFileSetAsideHandler(FileSetAsideHandler handler) {
  return utils::g_set_aside_handler.exchange(handler);
}
