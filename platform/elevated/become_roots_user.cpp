#include "platform/elevated/become_roots_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/elevated/become_roots_user_testing.h"
#include "platform/elevated/elevated_env.h"
#include "platform/machine/root_dir.h"

namespace platform::become_roots_user {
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

// Set once the process has become the root's user, with the streams it
// held then (device and inode of each), written before any thread exists.
std::atomic<bool> became_roots_user{false};
std::vector<std::pair<dev_t, ino_t>> held_from_root;

// Root's terminal stays the run's standard streams, but is no longer its
// controlling terminal: what a library forks off cannot open it as
// /dev/tty nor push input into it (TIOCSTI needs the controlling terminal).
// Signals from it still reach a run that is a member of root's session,
// whose group stays the terminal's foreground group. A run that leads its
// session leaves it too, or every process of its session, a program a
// library starts among them, could open it as /dev/tty and read what root
// types: the kernel then hangs up the terminal's foreground group, which
// is the run's, so the hang-up is ignored meanwhile; Ctrl-C no longer
// reaches such a run.
void LeaveRootsTerminal() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  if (::getsid(0) != ::getpid()) {
    ::ioctl(tty, TIOCNOTTY);
  } else {
    struct sigaction ignore {};
    struct sigaction hang_up {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &hang_up);
    ::ioctl(tty, TIOCNOTTY);
    ::sigaction(SIGHUP, &hang_up, nullptr);
  }
  ::close(tty);
}

// Every descriptor root left open from 3 up (a file only root may read, a
// socket of root's session) is closed: a module or a library's fork of the
// user's run would otherwise read or write through it, and the user's
// debugger could take it. Nothing of the run is open yet: what it needs,
// it opens as the user.
bool CloseRootsDescriptors() {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return true;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  std::vector<int> open;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd >= 3 && fd != own) open.push_back(fd);
  }
  ::closedir(dir);
  for (const int fd : open) ::close(fd);
  return true;
}

// The working folder root started the run in may be one that only root
// reaches (its home, a folder below it): kept, every program the run
// starts would work there, and the user would read it through
// /proc/<pid>/cwd of a setup program of theirs; the run itself could not
// even open it (libarchive reopens "." for every entry it unpacks). The run
// goes to the same folder by its name when the user may enter it there, as
// sudo does; else to the root, else to /.
void WorkWhereTheUserMay(const fs::path& root) {
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) != nullptr && here[0] == '/' && ::chdir(here) == 0) return;
  if (!root.empty() && ::chdir(root.c_str()) == 0) return;
  (void)!::chdir("/");  // always there, and anyone may enter it
}

// The run's streams (0 to 2), all of them root's (its terminal, a file or
// pipe of root's shell), stay the run's own, so that what it says reaches
// the person and reg can ask on the terminal, but no program started by
// exec takes them: a library's fork (the accessibility bus the user's
// display names, D-Bus's own helpers) starts without them and so can
// neither read what root types later nor write into root's terminal.
// Spawn gives its children their streams itself.
void KeepStreamsFromPrograms() {
  for (int fd = 0; fd < 3; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The streams the process holds when it becomes the user, by device and
// inode: the descriptors from 3 up are closed by then.
void NoteHeldFromRoot() {
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) held_from_root.emplace_back(st.st_dev, st.st_ino);
  }
}

void (*after_the_change_of_ids)() = nullptr;

}  // namespace

std::string BecomeRootsUser() {
  if (::geteuid() != 0) return {};
  const whose_root::RootChanger changer = whose_root::WhoMayChangeRoot();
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
  const std::string cannot = "the root " + root.string() + " belongs to user " + user->name + " (" +
                             std::to_string(user->uid) + "), whom this elevated run";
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
  if (!CloseRootsDescriptors()) return cannot + " could not close the descriptors root left open";
  if (after_the_change_of_ids != nullptr) after_the_change_of_ids();
  // Undumpable, whatever fs.suid_dumpable let the change of ids leave: the
  // process still holds its streams and the environment it started with,
  // which /proc/<pid>/environ shows whatever setenv does later, and only
  // an undumpable process keeps the user's debugger, /proc/<pid>/environ
  // and pidfd_getfd away from them. LeakSanitizer's check at exit makes
  // the process dumpable for its own while.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return cannot + " could not keep undumpable (" + std::strerror(errno) + ")";
  }
  WorkWhereTheUserMay(root);
  TakeUsersEnvironment(*user, root);
  NoteHeldFromRoot();
  KeepStreamsFromPrograms();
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

}  // namespace platform::become_roots_user

namespace platform::become_roots_user_testing {

void AfterTheChangeOfIds(void (*hook)()) { become_roots_user::after_the_change_of_ids = hook; }

}  // namespace platform::become_roots_user_testing
