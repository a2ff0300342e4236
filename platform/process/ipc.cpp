#include "platform/process/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/access/who_may_change.h"
#include "platform/elevated/security.h"
#include "platform/files/folder_maker.h"
#include "platform/files/lock_file.h"
#include "platform/files/unique_fd.h"
#include "platform/machine/root_dir.h"
#include "platform/process/lock_wait.h"

namespace platform::ipc {
namespace {

// A message travels as one record on a connection of its own: an 8-byte
// little-endian length, then the bytes when they fit in kRecordSize, else
// nothing more and a sealed memory file with the bytes passed along.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kRecordSize = 32 * 1024;
constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxPending = 256;
constexpr char kLockName[] = ".lock";
// How long a receiver waits for another's hold on its channel's lock, as
// long as for a hive's (WaitForFileLock names it after about a second).
constexpr auto kLockWait = std::chrono::seconds(10);

using Fd = UniqueFd;

std::string NamespaceName(bool global) {
  return global ? std::string("Global") : "Local-" + std::to_string(root::LoginUid());
}

// The folder open as `fd`, with `name` below it, as a line may show it.
std::string Shown(int fd, const char* name) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return (ec ? std::filesystem::path("?") : dir) / name;
}

// What a process as root binds in a folder of root's alone is handed to the
// login user, so that the user's own processes can reach it (their
// credentials are checked as they connect). Nobody else may rename what
// stands at the name there, so the change reaches what was bound.
void GiveToLoginUser(int dir_fd, const char* name) {
  if (!security::KeepsFoldersForLoginUser() || !access::JudgeOpen(dir_fd, 0, access::Kind::kFolder)) return;
  (void)::fchownat(dir_fd, name, root::LoginUid(), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
}

// Opens (and with `create`, makes) the folder `name` below `parent`; never
// follows a link. Made owner-only; but as root below a folder of root's
// alone, it is root's (taken back when an earlier run handed it to its
// login user), except the login user's own namespace (`users_namespace`),
// which is the user's.
Fd OpenDirAt(int parent, const char* name, bool create, bool users_namespace = false) {
  const bool roots = ::geteuid() == 0 && access::JudgeOpen(parent, 0, access::Kind::kFolder);
  const bool keeps = roots && security::KeepsFoldersForLoginUser();
  const bool users = keeps && users_namespace;
  if (create) {
    if (::mkdirat(parent, name, keeps && !users ? security::kRootsFolderMode : 0700) == 0) {
      if (users) (void)::fchownat(parent, name, root::LoginUid(), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
    } else if (errno != EEXIST) {
      return Fd();
    }
  }
  Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid() && roots && !users && !security::TakeBack(dir.get(), Shown(parent, name))) return Fd();
  return dir;
}

Fd OpenNamespaceDir(bool global, bool create) {
  const std::filesystem::path root = root::RootDir();
  if (create) {
    fs::MakeFoldersTelling(root);
  }
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return Fd();
  Fd ipc_fd = OpenDirAt(root_fd.get(), "ipc", create);
  if (!ipc_fd.valid()) return Fd();
  // The user may not make their own namespace in a folder root keeps.
  if (create && global && security::KeepsFoldersForLoginUser()) {
    (void)OpenDirAt(ipc_fd.get(), NamespaceName(false).c_str(), true, true);
  }
  return OpenDirAt(ipc_fd.get(), NamespaceName(global).c_str(), create, !global);
}

std::string SlotName(int slot) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "slot-%02d", slot);
  return buf;
}

// The folder is reached through its descriptor, so the socket path stays
// short whatever the root's length, and a renamed folder cannot redirect it.
bool SlotAddress(int dir_fd, int slot, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + SlotName(slot);
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

Fd NewSocket() { return Fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

// Connects without blocking; the socket is returned only when connected.
Fd ConnectSlot(int dir_fd, int slot, int* error) {
  sockaddr_un addr;
  *error = 0;
  if (!SlotAddress(dir_fd, slot, &addr)) {
    *error = ENAMETOOLONG;
    return Fd();
  }
  Fd s = NewSocket();
  if (!s.valid()) {
    *error = errno;
    return Fd();
  }
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno;
    return Fd();
  }
  return s;
}

bool PeerAllowed(uid_t uid) { return uid == 0 || uid == ::geteuid() || uid == ::getuid() || uid == root::LoginUid(); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens (and with `create`, makes) the channel's lock file in `dir`, never
// through a link. As root in a folder of root's alone, the lock is root's
// alone (fs::host::OpenRootsLockFile): one that is not (another user's, left
// in a folder an earlier run handed over, or another name of some other
// file) is replaced without being followed, so that no other user holds
// what root's runs wait for.
Fd OpenLock(int dir, bool create) {
  if (::geteuid() == 0 && access::JudgeOpen(dir, 0, access::Kind::kFolder)) {
    struct stat st {};
    if (!create && ::fstatat(dir, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    if (ec) return Fd();
    return Fd(fs::host::OpenRootsLockFile(folder / kLockName, O_RDWR));
  }
  return Fd(::openat(dir, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 60'000));
}

}  // namespace

bool IsValidChannelName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::filesystem::path NamespaceDir(bool global) { return root::RootDir() / "ipc" / NamespaceName(global); }

struct Channel::Impl {
  struct Pending {
    Fd fd;
    pid_t pid = 0;
    uid_t uid = 0;
  };

  std::mutex mu;  // held by Receive, Connect and Disconnect
  std::atomic<Mode> mode{Mode::kNone};
  std::atomic<bool> interrupted{false};
  Fd wake;  // eventfd written by Interrupt
  Fd ns_dir;
  Fd dir;
  Fd listener;
  int slot = -1;
  std::vector<Pending> pending;
  std::deque<Message> ready;

  bool ConnectReceiver(const std::string& name, bool global);
  void DisconnectReceiver(const std::string& name);
  void Accept();
  // Reads the record if it is there; true when the connection is done with.
  bool ReadPending(Pending& p);
};

bool Channel::Impl::ConnectReceiver(const std::string& name, bool global) {
  if (!wake.valid()) return false;
  uint64_t drained = 0;
  (void)!::read(wake.get(), &drained, sizeof drained);
  // A departing last receiver removes the folder and its lock file; whoever
  // waited on the old lock sees that and starts again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ns_dir = OpenNamespaceDir(global, true);
    if (!ns_dir.valid()) return false;
    dir = OpenDirAt(ns_dir.get(), name.c_str(), true);
    if (!dir.valid()) return false;
    Fd lock = OpenLock(dir.get(), true);
    if (!lock.valid()) return false;
    if (WaitForFileLock(lock.get(), LOCK_EX, Shown(dir.get(), kLockName), kLockWait) != FileLockWait::kTaken) {
      return false;
    }
    struct stat dir_now, dir_open, lock_now, lock_open;
    if (::fstatat(ns_dir.get(), name.c_str(), &dir_now, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(dir.get(), &dir_open) != 0 || !SameFile(dir_now, dir_open) ||
        ::fstatat(dir.get(), kLockName, &lock_now, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(lock.get(), &lock_open) != 0 ||
        !SameFile(lock_now, lock_open)) {
      continue;
    }
    for (int i = 0; i < kMaxReceivers; ++i) {
      sockaddr_un addr;
      if (!SlotAddress(dir.get(), i, &addr)) return false;
      const std::string slot_name = SlotName(i);
      for (int tries = 0; tries < 2; ++tries) {
        Fd s = NewSocket();
        if (!s.valid()) return false;
        // The socket's own mode is what bind gives the name: owner-only
        // from the start, with nothing changed through the name afterwards.
        ::fchmod(s.get(), 0600);
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          GiveToLoginUser(dir.get(), slot_name.c_str());
          if (::listen(s.get(), 128) != 0) {
            ::unlinkat(dir.get(), slot_name.c_str(), 0);
            return false;
          }
          listener = std::move(s);
          slot = i;
          return true;
        }
        if (errno != EADDRINUSE) return false;
        // Taken: live when it accepts a connection (the probe reaches the
        // owner as an empty connection, which it drops).
        int error = 0;
        Fd probe = ConnectSlot(dir.get(), i, &error);
        if (probe.valid() || error == EAGAIN) break;
        if (error != ECONNREFUSED) break;
        ::unlinkat(dir.get(), slot_name.c_str(), 0);  // left by a dead process
      }
    }
    return false;  // every slot is taken
  }
  return false;
}

void Channel::Impl::DisconnectReceiver(const std::string& name) {
  // Without the lock (held past the bound, or by another when the stop
  // came) only the own slot goes; the folder stays for its next receiver.
  Fd lock = OpenLock(dir.get(), false);
  if (lock.valid() &&
      WaitForFileLock(lock.get(), LOCK_EX, Shown(dir.get(), kLockName), kLockWait) != FileLockWait::kTaken) {
    lock.Reset();
  }
  listener.Reset();
  const std::string own = SlotName(slot);
  ::unlinkat(dir.get(), own.c_str(), 0);
  bool others = false;
  for (int i = 0; i < kMaxReceivers && !others; ++i) {
    struct stat st;
    others = ::fstatat(dir.get(), SlotName(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (!others && lock.valid()) {
    ::unlinkat(dir.get(), kLockName, 0);
    ::unlinkat(ns_dir.get(), name.c_str(), AT_REMOVEDIR);
  }
  slot = -1;
  pending.clear();
  ready.clear();
  dir.Reset();
  ns_dir.Reset();
}

void Channel::Impl::Accept() {
  for (;;) {
    Fd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.valid()) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !PeerAllowed(cred.uid)) {
      continue;  // closed: a peer of another user is not heard
    }
    if (pending.size() >= kMaxPending) pending.erase(pending.begin());
    pending.push_back(Pending{std::move(c), cred.pid, cred.uid});
  }
}

bool Channel::Impl::ReadPending(Pending& p) {
  std::vector<char> buf(kRecordSize + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(p.fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // Every descriptor that came along is ours to close; at most one is used.
  std::vector<Fd> passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      passed.emplace_back(fd);
    }
  }
  if (n < static_cast<ssize_t>(kHeaderSize) || static_cast<std::size_t>(n) > kRecordSize ||
      (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    return true;  // an empty probe, or not our framing
  }
  uint64_t size = 0;
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    size |= static_cast<uint64_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  }
  const std::size_t inline_size = static_cast<std::size_t>(n) - kHeaderSize;
  if (size == 0 || size > kMaxMessageSize) return true;
  if (inline_size > 0 || passed.empty()) {
    if (size != inline_size || !passed.empty()) return true;
    ready.push_back(Message{std::string(buf.data() + kHeaderSize, inline_size), p.pid, p.uid});
    return true;
  }
  // A large message: the bytes are in a sealed memory file.
  if (passed.size() != 1) return true;
  const int file = passed[0].get();
  struct stat st;
  const int seals = ::fcntl(file, F_GET_SEALS);
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size || seals < 0 ||
      (seals & (F_SEAL_WRITE | F_SEAL_SHRINK)) != (F_SEAL_WRITE | F_SEAL_SHRINK)) {
    return true;
  }
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t r = ::pread(file, data.data() + done, size - done, static_cast<off_t>(done));
    if (r <= 0) return true;
    done += static_cast<std::size_t>(r);
  }
  ready.push_back(Message{std::move(data), p.pid, p.uid});
  return true;
}

Channel::Channel(std::string name, bool global)
    : name_(std::move(name)), global_(global), impl_(std::make_unique<Impl>()) {
  impl_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Channel::~Channel() { Disconnect(); }

bool Channel::connected() const { return impl_->mode.load() != Mode::kNone; }

bool Channel::Connect(Mode mode) {
  std::lock_guard lock(impl_->mu);
  if (impl_->mode.load() != Mode::kNone || mode == Mode::kNone) return false;
  if (!IsValidChannelName(name_)) return false;
  if (mode == Mode::kReceiver) {
    if (!impl_->ConnectReceiver(name_, global_)) {
      impl_->listener.Reset();
      impl_->dir.Reset();
      impl_->ns_dir.Reset();
      return false;
    }
  }
  impl_->interrupted = false;
  impl_->mode = mode;
  return true;
}

bool Channel::Send(std::string_view data) {
  if (impl_->mode.load() != Mode::kSender || data.empty() || data.size() > kMaxMessageSize) return false;
  // One record per receiver: the length, then the bytes when they fit in the
  // record, else a sealed memory file that carries them.
  std::string record(kHeaderSize, '\0');
  const uint64_t size = data.size();
  for (std::size_t i = 0; i < kHeaderSize; ++i) record[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  Fd file;
  if (kHeaderSize + data.size() <= kRecordSize) {
    record.append(data);
  } else {
    file = Fd(::memfd_create("nuvarel-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid()) return false;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t w = ::write(file.get(), data.data() + done, data.size() - done);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      return false;
    }
  }

  std::vector<Fd> targets;
  Fd ns_dir = OpenNamespaceDir(global_, false);
  Fd dir = ns_dir.valid() ? OpenDirAt(ns_dir.get(), name_.c_str(), false) : Fd();
  if (dir.valid()) {
    for (int i = 0; i < kMaxReceivers; ++i) {
      int error = 0;
      Fd s = ConnectSlot(dir.get(), i, &error);
      if (s.valid()) targets.push_back(std::move(s));
    }
  }
  if (targets.empty()) {
    std::fputs("fail: send, there is no receiver on this connection.\n", stderr);
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
  int delivered = 0;
  for (Fd& target : targets) {
    iovec iov{record.data(), record.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (file.valid()) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = file.get();
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
      if (::sendmsg(target.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(record.size())) {
        ++delivered;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd p{target.get(), POLLOUT, 0};
      const int wait = RemainingMs(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) <= 0) break;
    }
    target.Reset();
  }
  return delivered > 0;
}

std::optional<Message> Channel::Receive(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  if (d.mode.load() != Mode::kReceiver || d.interrupted.load()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> fds;
  for (;;) {
    if (!d.ready.empty()) {
      Message m = std::move(d.ready.front());
      d.ready.pop_front();
      return m;
    }
    fds.clear();
    fds.push_back(pollfd{d.wake.get(), POLLIN, 0});
    fds.push_back(pollfd{d.listener.get(), POLLIN, 0});
    for (const auto& p : d.pending) fds.push_back(pollfd{p.fd.get(), POLLIN, 0});
    const int wait = RemainingMs(deadline);
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (d.interrupted.load()) return std::nullopt;
    if (n > 0) {
      // Finished connections first (their order in `pending` is accept order).
      std::vector<Impl::Pending> still;
      for (std::size_t i = 0; i < d.pending.size(); ++i) {
        const short re = fds[i + 2].revents;
        if (re == 0 || !d.ReadPending(d.pending[i])) still.push_back(std::move(d.pending[i]));
      }
      d.pending = std::move(still);
      if (fds[1].revents & POLLIN) d.Accept();
      continue;
    }
    if (wait == 0) return std::nullopt;
  }
}

void Channel::Interrupt() {
  impl_->interrupted = true;
  if (impl_->wake.valid()) {
    const uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
  }
}

void Channel::Disconnect() {
  if (impl_->mode.load() == Mode::kReceiver) Interrupt();
  std::lock_guard lock(impl_->mu);
  if (impl_->mode.load() == Mode::kReceiver) impl_->DisconnectReceiver(name_);
  impl_->mode = Mode::kNone;
}

}  // namespace platform::ipc
