#include "platform/root_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/elevated_env.h"
#include "platform/root.h"

namespace platform::root {
namespace {

namespace fs = std::filesystem;

// A user as the kernel checks it (the account database's entry).
using User = elevated_env::Account;

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// What of the process is not yet the user's; empty when every id is, and
// no capability is left.
std::string NotTheUsers(const User& user) {
  uid_t r = 0, e = 0, s = 0;
  if (::getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid) return "its user ids";
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresgid(&rg, &eg, &sg) != 0 || rg != user.gid || eg != user.gid || sg != user.gid) return "its group ids";
  // An id that is no id changes nothing and answers the current one.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid) {
    return "its file-system ids";
  }
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (::getgroups(static_cast<int>(groups.size()), groups.data()) != static_cast<int>(groups.size()) ||
      std::set<gid_t>(groups.begin(), groups.end()) != std::set<gid_t>(user.groups.begin(), user.groups.end())) {
    return "its groups";
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return "its capabilities (unreadable)";
  for (const auto& word : caps) {
    if (word.effective != 0 || word.permitted != 0) return "its capabilities";
  }
  return {};
}

// The environment of the user's run, for the process and every program it
// starts: built for the user as sudo builds one (elevated_env::
// UserEnvironment), nothing of root's; the root judged is the root worked
// in, whatever the environment named, and children work in it too.
void TakeUsersEnvironment(const User& user, const fs::path& root) {
  const std::vector<std::string> env = elevated_env::UserEnvironment(user);
  ::clearenv();
  for (const std::string& entry : env) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  ::setenv("NUVAREL_ROOT", root.c_str(), 1);
}

// Set once the process has become the root's user, with the files it held
// then (device and inode of each descriptor open), written before any
// thread exists.
std::atomic<bool> became_roots_user{false};
std::vector<std::pair<dev_t, ino_t>> held_from_root;

// Root's terminal stays the run's standard streams, but is no longer its
// controlling terminal: what a library forks off cannot open it as
// /dev/tty nor push input into it (TIOCSTI needs the controlling terminal).
// Signals from it still reach the run, whose group stays its foreground
// group. A session leader keeps it: leaving would hang up its own group.
void LeaveRootsTerminal() {
  if (::getsid(0) == ::getpid()) return;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  ::ioctl(tty, TIOCNOTTY);
  ::close(tty);
}

void NoteHeldFromRoot() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == own || ::fstat(fd, &st) != 0) continue;
    held_from_root.emplace_back(st.st_dev, st.st_ino);
  }
  ::closedir(dir);
}

}  // namespace

std::string BecomeRootsUser() {
  if (::geteuid() != 0) return {};
  const RootChanger changer = WhoMayChangeRoot();
  if (!changer.refused.empty()) return changer.refused;
  // Whatever becomes of the run, it and its children work in the folder
  // that was judged, reached by no link and no `..` that could lead
  // elsewhere later.
  if (!changer.resolved.empty()) ::setenv("NUVAREL_ROOT", changer.resolved.c_str(), 1);
  if (!changer.user) return {};
  const fs::path& root = changer.resolved;
  const std::optional<User> user = elevated_env::AccountOf(*changer.user);
  if (!user) {
    return "the root " + root.string() + " belongs to uid " + std::to_string(*changer.user) +
           ", which has no account: an elevated run cannot work there as that user";
  }
  const std::string cannot =
      "the root " + root.string() + " belongs to user " + user->name + " (" + std::to_string(user->uid) + "), whom this elevated run";
  // glibc's set*id calls change every thread, but a thread made before
  // might have read the root as root, and one of a library might keep
  // root's ids for itself.
  if (const size_t threads = ThreadCount(); threads != 1) {
    return cannot + " cannot become: " + std::to_string(threads) + " threads run already";
  }
  // Groups first, then the group ids: both need root's power, which the
  // change of the user ids takes away for good.
  if (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
      ::setresuid(user->uid, user->uid, user->uid) != 0) {
    return cannot + " could not become (" + std::strerror(errno) + ")";
  }
  if (const std::string wrong = NotTheUsers(*user); !wrong.empty()) {
    return cannot + " did not become wholly: " + wrong + " are not the user's";
  }
  // The kernel made the process undumpable when its ids changed, and so it
  // stays: it still holds what root gave it (descriptors, its terminal, the
  // environment it started with, which /proc shows), and only an
  // undumpable process keeps the user's debugger, /proc/<pid>/environ and
  // pidfd_getfd away from them. LeakSanitizer's check at exit makes the
  // process dumpable for its own while.
  TakeUsersEnvironment(*user, root);
  NoteHeldFromRoot();
  LeaveRootsTerminal();
  became_roots_user = true;
  return {};
}

bool BecameRootsUser() { return became_roots_user; }

bool FromRoot(int fd) {
  if (!became_roots_user) return false;
  struct stat st {};
  if (::isatty(fd) || ::fstat(fd, &st) != 0) return true;
  return std::find(held_from_root.begin(), held_from_root.end(), std::make_pair(st.st_dev, st.st_ino)) !=
         held_from_root.end();
}

}  // namespace platform::root
