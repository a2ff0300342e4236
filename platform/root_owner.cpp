#include "platform/root_owner.h"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name) return pw.pw_name;
  return {};
}

std::string Describe(uid_t uid) { return "user " + UserName(uid) + " (" + std::to_string(uid) + ")"; }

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

// Whether the place a variable names is the user's: nothing there, or the
// user's own (looked at as the user, so a place behind a folder of root's
// is not).
bool UsersOrNothing(const char* value, uid_t uid) {
  if (!value || *value != '/') return false;
  struct stat st {};
  if (::lstat(value, &st) != 0) return errno == ENOENT;
  return st.st_uid == uid;
}

// The environment the user's programs expect, for the process and every
// program it starts.
void TakeUsersEnvironment(const User& user, const fs::path& root) {
  ::setenv("HOME", user.home.c_str(), 1);
  ::setenv("USER", user.name.c_str(), 1);
  ::setenv("LOGNAME", user.name.c_str(), 1);
  // The root judged is the root worked in, whatever XDG_DATA_HOME the
  // environment carries; children work in it too.
  ::setenv("NUVAREL_ROOT", root.c_str(), 1);
  // Places of another user (sudo keeps root's, sudo -E the invoker's):
  // without them the user's programs take the defaults below HOME.
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name); value && !UsersOrNothing(value, user.uid)) ::unsetenv(name);
  }
  const std::string own_runtime = "/run/user/" + std::to_string(user.uid);
  if (!std::getenv("XDG_RUNTIME_DIR") && UsersOrNothing(own_runtime.c_str(), user.uid) &&
      fs::is_directory(own_runtime)) {
    ::setenv("XDG_RUNTIME_DIR", own_runtime.c_str(), 1);
  }
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      bus && std::string_view(bus).starts_with("unix:path=")) {
    std::string path(bus + std::strlen("unix:path="));
    path = path.substr(0, path.find_first_of(",;"));
    if (!UsersOrNothing(path.c_str(), user.uid)) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      const std::string own_bus = runtime ? std::string(runtime) + "/bus" : std::string();
      struct stat st {};
      if (runtime && ::lstat(own_bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == user.uid) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + own_bus).c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp && ::access(tmp, W_OK | X_OK) != 0) ::unsetenv("TMPDIR");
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
      "the root " + root.string() + " belongs to " + Describe(user->uid) + ", whom this elevated run";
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
  // The kernel made the process undumpable when its ids changed; it holds
  // nothing of root's (no thread, no file of the root opened before), so it
  // is as open to its user as any program the user starts: a debugger, the
  // sanitizers' leak check and /proc work as for the user's own run.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  TakeUsersEnvironment(*user, root);
  return {};
}

}  // namespace platform::root
