#include "platform/root_owner.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/root.h"

namespace platform::root {
namespace {

// Whether `path` is `base` or lies below it, component by component.
bool IsBelowFolder(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the trailing separator of "/a/b/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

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

std::string Describe(const User& user) { return "user " + user.name + " (" + std::to_string(user.uid) + ")"; }

}  // namespace

std::optional<uid_t> RootOwnerUid() {
  const std::filesystem::path root = RootDir().lexically_normal();
  if (!root.is_absolute()) return std::nullopt;
  for (std::filesystem::path p = root;; p = p.parent_path()) {
    struct stat st {};
    // The root's own name counts as it stands (a link is its owner's) and
    // as what it leads to; a folder above it as what its name leads to.
    if (p == root && ::lstat(p.c_str(), &st) == 0) {
      if (st.st_uid != 0) return st.st_uid;
    }
    if (::stat(p.c_str(), &st) == 0) {
      if (st.st_uid != 0) return st.st_uid;
    }
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<User> ForeignRootOwner(std::string* why) {
  if (why) why->clear();
  if (::geteuid() != 0) return std::nullopt;
  const std::optional<uid_t> uid = RootOwnerUid();
  if (!uid) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_name) {
    if (why) {
      *why = "the root " + RootDir().string() + " belongs to uid " + std::to_string(*uid) +
             ", which has no account: an elevated run cannot work there as that user";
    }
    return std::nullopt;
  }
  User user;
  user.uid = *uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name;
  user.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    user.groups.assign(static_cast<size_t>(count), 0);
    int n = count;
    if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &n) >= 0) {
      user.groups.resize(static_cast<size_t>(n));
      break;
    }
    count = std::max(n, count * 2);
    user.groups.clear();
  }
  if (std::find(user.groups.begin(), user.groups.end(), user.gid) == user.groups.end()) {
    user.groups.push_back(user.gid);
  }
  return user;
}

std::string TakeRootOwnersFileIdentity() {
  std::string why;
  const std::optional<User> user = ForeignRootOwner(&why);
  if (!user) return why;
  const std::string cannot =
      "the root " + RootDir().string() + " belongs to " + Describe(*user) + ", whose file identity this elevated run";
  if (const size_t threads = ThreadCount(); threads != 1) {
    return cannot + " cannot take: " + std::to_string(threads) + " threads run already";
  }
  if (::setgroups(user->groups.size(), user->groups.data()) != 0) {
    return cannot + " cannot take (" + std::strerror(errno) + ")";
  }
  ::setfsgid(user->gid);
  ::setfsuid(user->uid);
  // An id that is no id changes nothing and answers the current one.
  const auto fsgid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  const auto fsuid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (fsgid != user->gid || fsuid != user->uid) return cannot + " could not take";
  return {};
}

bool IsInsideRoot(const std::filesystem::path& path) {
  const std::filesystem::path root = RootDir();
  if (!root.is_absolute() || !path.is_absolute()) return false;
  if (IsBelowFolder(path.lexically_normal(), root.lexically_normal())) return true;
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return false;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  return !ec && IsBelowFolder(real, real_root);
}

}  // namespace platform::root
