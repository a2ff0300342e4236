#include "platform/elevated/whose_root.h"

#include <dirent.h>
#include <grp.h>
#include <linux/limits.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/access/who_may_change.h"
#include "platform/elevated/elevated_env.h"
#include "platform/machine/root_dir.h"

namespace platform::whose_root {
namespace {

namespace fs = std::filesystem;

std::string DescribeUser(uid_t uid) {
  const std::optional<elevated_env::Account> account = elevated_env::AccountOf(uid);
  return "user " + (account ? account->name : std::string()) + " (" + std::to_string(uid) + ")";
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && gr.gr_name) return gr.gr_name;
  return {};
}

// The users other than root who may act as group `gid`: those whose primary
// group it is and those it lists as members.
std::set<uid_t> GroupMembers(gid_t gid) {
  std::set<uid_t> members;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid && pw->pw_uid != 0) members.insert(pw->pw_uid);
  }
  ::endpwent();
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) {
    for (char** name = gr.gr_mem; name && *name; ++name) {
      std::vector<char> pw_buf(16384);
      passwd pw{};
      passwd* member = nullptr;
      if (::getpwnam_r(*name, &pw, pw_buf.data(), pw_buf.size(), &member) == 0 && member && pw.pw_uid != 0) {
        members.insert(pw.pw_uid);
      }
    }
  }
  return members;
}

struct Step {
  fs::path path;
  struct stat st {};
  bool below = false;  // an entry below it on the way exists
};

// The entries on the way to the absolute `path` from / down, each name
// looked at (lstat) in the folder it resolves to, as the kernel walks it:
// every folder, every link and the folders of where it leads (`..` after a
// link climbs from where the link led), up to `path` itself or to the
// nearest entry that exists (a name that cannot be looked at, too long or
// below a file, counts as not there: the run cannot use it either).
// *resolved is where the kernel arrives, with no link or `..` left: the
// entry reached, or the nearest folder that exists with the names still to
// be made below it. Without `follow_last`, a link at the last name is where
// the walk ends, as an open that follows no link ends there. False with *why set when links lead round in circles,
// a link cannot be read, or a name climbs out of a folder not made yet
// (which would leave the folders judged).
bool WalkWay(const fs::path& path, bool follow_last, std::vector<Step>* way, fs::path* resolved, std::string* why) {
  Step top{"/"};
  if (::lstat("/", &top.st) != 0) {
    *why = "/ cannot be looked at";
    return false;
  }
  way->push_back(top);
  std::deque<fs::path> rest(std::next(path.begin()), path.end());
  fs::path dir = "/";
  size_t dir_at = 0;
  int links = 0;
  while (!rest.empty()) {
    const fs::path name = rest.front();
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `dir` holds no link: its parent is where the kernel's `..` leads.
      dir = dir.parent_path();
      for (size_t i = way->size(); i-- > 0;) {
        if ((*way)[i].path == dir && !S_ISLNK((*way)[i].st.st_mode)) {
          dir_at = i;
          break;
        }
      }
      continue;
    }
    Step e{dir / name};
    if (::lstat(e.path.c_str(), &e.st) != 0) {
      // What the run makes here it makes name by name below `dir`.
      fs::path made = e.path;
      for (const fs::path& later : rest) {
        if (later == "..") {
          *why = "its name climbs out of " + made.string() + ", which does not exist";
          return false;
        }
        if (!later.empty() && later != ".") made /= later;
      }
      *resolved = made;
      return true;
    }
    (*way)[dir_at].below = true;
    way->push_back(e);
    if (!S_ISLNK(e.st.st_mode)) {
      dir = e.path;
      dir_at = way->size() - 1;
      continue;
    }
    if (!follow_last && rest.empty()) {
      *resolved = e.path;
      return true;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path, ec);
    if (ec || target.empty()) {
      *why = "the link " + e.path.string() + " cannot be read";
      return false;
    }
    if (++links > 40) {
      *why = "the links on the way to it lead round in circles";
      return false;
    }
    auto from = target.begin();
    if (target.is_absolute()) {
      dir = "/";
      dir_at = 0;
      ++from;
    }
    rest.insert(rest.begin(), from, target.end());
  }
  *resolved = dir;
  return true;
}

// ACLs are read by the layer's one reader (access::ReadAcl), which trusts
// nothing it cannot understand.
using access::AclEntry;
using access::kAclGroup;
using access::kAclGroupObj;
using access::kAclMask;
using access::kAclOther;
using access::kAclUser;
using access::kAclWrite;
using access::OnlyEntry;

bool ReadAcl(const fs::path& path, const char* name, std::vector<AclEntry>* acl, std::string* why) {
  return access::ReadAcl(path.c_str(), name, acl, why);
}

// The users who may change something, each with the first entry that
// named them.
using Changers = std::vector<std::pair<uid_t, std::string>>;

// Who may change the entries of `way`, added to *users; false with
// *refused set when several users or everyone may, or an ACL cannot be
// understood.
bool JudgeWay(const std::vector<Step>& way, Changers* users, std::string* refused) {
  const auto add = [&](uid_t uid, const std::string& what) {
    if (uid == 0) return;
    if (std::none_of(users->begin(), users->end(), [&](const auto& u) { return u.first == uid; })) {
      users->emplace_back(uid, what);
    }
  };
  // A group of one user (a user's private group) is that user; one of root
  // alone, or of nobody, is root's.
  const auto group = [&](gid_t gid, const std::string& what) {
    const std::set<uid_t> members = GroupMembers(gid);
    if (members.size() > 1) {
      *refused = "the group " + GroupName(gid) + " (" + std::to_string(gid) +
                 "), which several users share, may change " + what;
      return false;
    }
    if (members.size() == 1) add(*members.begin(), what);
    return true;
  };
  // The named users and groups of `acl` that its mask lets write.
  const auto named = [&](const std::vector<AclEntry>& acl, const std::string& what) {
    const uint16_t mask = OnlyEntry(acl, kAclMask);
    for (const AclEntry& e : acl) {
      if (!(e.perm & mask & kAclWrite)) continue;
      if (e.tag == kAclUser) add(e.id, what);
      if (e.tag == kAclGroup && !group(e.id, what)) return false;
    }
    return true;
  };
  for (const Step& e : way) {
    const bool folder = S_ISDIR(e.st.st_mode);
    const std::string what = (S_ISLNK(e.st.st_mode) ? "the link "
                              : folder              ? "the folder "
                                                    : "the file ") +
                             e.path.string();
    add(e.st.st_uid, what);
    // A link's own mode and ACL mean nothing; who may replace it is judged
    // at its folder, and where it leads by the way of what it leads to.
    if (S_ISLNK(e.st.st_mode)) continue;
    // In a sticky folder only the owner of an entry may rename or remove
    // it, and the entry below on the way is judged itself.
    if ((e.st.st_mode & S_ISVTX) && e.below) continue;
    // Through a device, a FIFO or a socket the run reads and writes
    // nothing of the root's: what is not a regular file is set aside.
    if (!folder && !S_ISREG(e.st.st_mode)) continue;
    std::vector<AclEntry> acl, inherited;
    std::string why;
    if (!ReadAcl(e.path, access::kAccessAcl, &acl, &why) ||
        (folder && !ReadAcl(e.path, access::kDefaultAcl, &inherited, &why))) {
      *refused = what + " cannot be judged: " + why;
      return false;
    }
    if (e.st.st_mode & S_IWOTH) {
      *refused = "everyone may change " + what;
      return false;
    }
    // With an ACL the mode's group bits are its mask: the owning group
    // writes when its own entry lets it as well.
    const bool group_writes = (e.st.st_mode & S_IWGRP) && (acl.empty() || (OnlyEntry(acl, kAclGroupObj) & kAclWrite));
    if (group_writes && !group(e.st.st_gid, what)) return false;
    if (!named(acl, what)) return false;
    // A folder's default ACL is given to what is made in it: the folders
    // and files the run makes there would be theirs to change too.
    if (!named(inherited, "what is made in " + what)) return false;
    if (!inherited.empty() && (OnlyEntry(inherited, kAclOther) & kAclWrite)) {
      *refused = "everyone may change what is made in " + what;
      return false;
    }
  }
  if (users->size() > 1) {
    const auto& [first, first_at] = (*users)[0];
    const auto& [second, second_at] = (*users)[1];
    *refused = first_at + " is " + DescribeUser(first) + "'s and " + second_at + " " + DescribeUser(second) + "'s";
    return false;
  }
  return true;
}

// The root's own entries that decide what the run starts (the registry,
// machine.json, the install folders) below the root. The folders of named
// objects (kernel/, ipc/) decide nothing: a run as root keeps them root's and
// takes back what an earlier run handed to its login user, and opens what
// the user may place there as another user's entries (platform/process/kernel.cpp,
// platform/process/ipc.cpp).
constexpr const char* kRunsEntries[] = {
    "registry", "machine.json", "drive_c/Program Files", "drive_c/Program Files (x86)", "drive_c/ProgramData",
};

// The folders below which the run writes, whole trees: the install folders
// (any below Program Files), ProgramData (the common Start Menu, the record
// of a setup program still running) and the login user's profile. Every
// folder in them counts as a folder on the way.
constexpr const char* kWrittenTrees[] = {"drive_c/Program Files", "drive_c/Program Files (x86)", "drive_c/ProgramData"};

// More folders and links than this in those trees: none of ours made them.
constexpr size_t kMaxTreeEntries = 1 << 16;

// More hive files than this in the registry folder: none of ours made them.
constexpr size_t kMaxRegistryEntries = 4096;

// The hive files of the registry folder `folder` and their journals, WAL
// and shared memory; false when it holds more entries than a registry has.
bool HiveFiles(const fs::path& folder, std::vector<fs::path>* files) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return true;  // none, or none the run could use either
  size_t seen = 0;
  bool ok = true;
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > kMaxRegistryEntries) {
      ok = false;
      break;
    }
    const std::string_view name = e->d_name;
    for (const std::string_view end : {".db", ".db-journal", ".db-wal", ".db-shm"}) {
      if (name.ends_with(end)) files->push_back(folder / name);
    }
  }
  ::closedir(dir);
  return ok;
}

// The folders and links below the folder `top`, found without following a
// link; false when there are more than kMaxTreeEntries.
bool TreeEntries(const fs::path& top, std::vector<Step>* folders, std::vector<fs::path>* links) {
  std::vector<fs::path> open{top};
  size_t seen = 0;
  while (!open.empty()) {
    const fs::path folder = open.back();
    open.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;  // gone, or not a folder: nothing is written below it
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Step step{folder / e->d_name};
      if (::lstat(step.path.c_str(), &step.st) != 0) continue;
      if (!S_ISDIR(step.st.st_mode) && !S_ISLNK(step.st.st_mode)) continue;
      if (++seen > kMaxTreeEntries) {
        ::closedir(dir);
        return false;
      }
      if (S_ISLNK(step.st.st_mode)) {
        links->push_back(step.path);
      } else {
        open.push_back(step.path);
        folders->push_back(step);
      }
    }
    ::closedir(dir);
  }
  return true;
}

}  // namespace

RootChanger WhoMayChangeRoot() {
  RootChanger changer;
  // The name as given: `..` after a link is the kernel's to resolve.
  const fs::path name = root::RootDir();
  if (!name.is_absolute()) return changer;  // refused later, as a root name
  Changers users;
  const auto judge = [&](const fs::path& path, bool follow_last, fs::path* resolved) {
    std::vector<Step> way;
    std::string why;
    if (!WalkWay(path, follow_last, &way, resolved, &why)) {
      changer.refused = "the root " + name.string() + " cannot be judged: " + why;
      return false;
    }
    if (!JudgeWay(way, &users, &why)) {
      changer.refused = "the root " + name.string() + " cannot be used by an elevated run: " + why;
      return false;
    }
    return true;
  };
  fs::path root;
  if (!judge(name, true, &root)) return changer;
  // Folders and machine.json are reached through a link at their name; a
  // hive file is opened without following one, and the link is judged by
  // its owner.
  const auto judge_all = [&](const std::vector<fs::path>& entries, bool follow_last) {
    fs::path reached;
    return std::all_of(entries.begin(), entries.end(),
                       [&](const fs::path& entry) { return judge(entry, follow_last, &reached); });
  };
  std::vector<fs::path> entries;
  for (const char* entry : kRunsEntries) entries.push_back(root / entry);
  const fs::path profile = root / "drive_c" / "Users" / root::LoginUserName();
  entries.push_back(profile);
  if (!judge_all(entries, true)) return changer;
  // Below the install folders, ProgramData and the profile, each folder by itself; a link
  // there by its owner and by the way to where it leads, as the run follows it.
  // Only for a run that would keep root: one that becomes the root's user
  // writes there with that user's rights anyway.
  std::vector<fs::path> trees;
  if (users.empty()) {
    trees.push_back(profile);
    for (const char* tree : kWrittenTrees) trees.push_back(root / tree);
  }
  for (const fs::path& tree : trees) {
    fs::path top;
    std::vector<Step> way;
    std::string why;
    if (!WalkWay(tree, true, &way, &top, &why)) continue;  // refused above already
    std::vector<Step> folders;
    std::vector<fs::path> links;
    if (!TreeEntries(top, &folders, &links)) {
      changer.refused = "the root " + name.string() + " cannot be judged: " + tree.string() + " holds more than " +
                        std::to_string(kMaxTreeEntries) + " folders and links";
      return changer;
    }
    for (const Step& folder : folders) {
      if (!JudgeWay({folder}, &users, &why)) {
        changer.refused = "the root " + name.string() + " cannot be used by an elevated run: " + why;
        return changer;
      }
    }
    if (!judge_all(links, true)) return changer;
  }
  // Listed once the registry folder is judged: a link there, or a folder
  // another user may change, has named that user already.
  std::vector<fs::path> hives;
  if (!HiveFiles(root / "registry", &hives)) {
    changer.refused = "the root " + name.string() + " cannot be judged: its registry folder holds more than " +
                      std::to_string(kMaxRegistryEntries) + " entries";
    return changer;
  }
  if (!judge_all(hives, false)) return changer;
  changer.resolved = root;
  if (!users.empty()) changer.user = users.front().first;
  return changer;
}

}  // namespace platform::whose_root
