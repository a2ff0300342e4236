// What an elevated program does at its start about whose root it works in,
// seen from a child of the test that does it as the installer, reg and
// teemo-fetch do (the test runs as root, a normal user stands in for the
// one who ran sudo): whose root the folders on the way make it, that the
// process becomes that user wholly, and that whatever it starts afterwards,
// from anywhere, named by anyone, is that user's.
#include "platform/elevated/become_roots_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevated/become_roots_user_testing.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/net/http_fallback.h"
#include "platform/process/process.h"
#include "platform/system/system_log.h"
#include "testing/posix_acl.h"
#include "testing/ran_as.h"
#include "testing/scoped_root.h"

namespace platform::become_roots_user {
namespace {

namespace stdfs = std::filesystem;
using testing_support::AclWith;
using testing_support::ElevatedStart;
using testing_support::kAclGroup;
using testing_support::kAclGroupObj;
using testing_support::kAclMask;
using testing_support::kAclNoId;
using testing_support::kAclOther;
using testing_support::kAclUser;
using testing_support::kAclUserObj;
using testing_support::RanAs;
using testing_support::RanWhollyAs;
using testing_support::SetAcl;
using testing_support::StartElevated;

constexpr uid_t kUser = 65534;  // nobody

// A folder of `uid` and `gid` with `mode`, its parents made as root's.
void Folder(const stdfs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  stdfs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Where the kernel leads by `path` from this working folder, once the
// names not there yet are made: every link followed (one to something not
// made yet too), each `..` from where the link led. `realpath -m` resolves
// as the kernel does; weakly_canonical stops at a link to nothing.
std::string KernelPath(const stdfs::path& path) {
  std::string out;
  if (FILE* p = ::popen(("realpath -m -- '" + path.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (const size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The user's groups as /proc lists them: sorted, one blank between.
std::string GroupsOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  if (!pw) return "?";
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return "?";
  groups.resize(static_cast<size_t>(n));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string out;
  for (const gid_t g : groups) out += (out.empty() ? "" : " ") + std::to_string(g);
  return out;
}

// A fresh folder of root's in /tmp that everyone may look into; removed
// afterwards.
class Base {
 public:
  Base() {
    std::string pattern = "/tmp/nuvarel-way-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
    stdfs::permissions(path_, stdfs::perms(0755));
  }
  ~Base() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

struct WayCase {
  const char* name;
  // Makes the folders below the base; the root.
  std::function<stdfs::path(const stdfs::path& base)> make;
  // The user the run becomes (0: it stays root's), or, when set, a part of
  // the one line that refuses the root.
  uid_t becomes;
  std::function<std::string(const stdfs::path& base)> refused;
};

// The root, the folders on the way to it as the kernel resolves the name,
// and the root's own entries that the run reads decide: a root only root
// may change, also in a sticky folder that everyone may write, as /tmp,
// stays root's; one that one user owns or may change, at any folder on the
// way, through a link, a `..` after a link, an ACL entry or that user's
// private group, or at an entry of the root (registry, hive, machine.json,
// Program Files, any folder below it or in the login user's profile, or a
// folder a link there leads to), makes the process that user wholly (every
// id, the groups, no capability, no way back, not dumpable, the user's HOME,
// USER and LOGNAME); one that everyone, a shared group or two users may
// change, or whose user has no account, is refused with one line naming
// why. Kernel and IPC folders an earlier run handed over decide nothing:
// the run takes them back. Either way the run keeps to the folder judged:
// NUVAREL_ROOT names it without a link or `..`.
TEST(BecomeRootsUser, TheFoldersOnTheWayDecideWhoseRunAnElevatedRunIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto other = testing_support::UserWithPrivateGroup(kUser);
  const auto shared = testing_support::SharedGroup();
  const auto in = [](const char* part) { return [part](const stdfs::path& base) { return (base / part).string(); }; };
  std::vector<WayCase> cases = {
      {"a root only root may change",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0755);
         return b / "r";
       },
       0,
       {}},
      {"a root of root's in a sticky folder everyone may write",
       [](const stdfs::path& b) {
         Folder(b / "t", 0, 0, 01777);
         Folder(b / "t" / "r", 0, 0, 0700);
         return b / "t" / "r";
       },
       0,
       {}},
      {"the user's root",
       [](const stdfs::path& b) {
         Folder(b / "r", kUser, kUser, 0700);
         return b / "r";
       },
       kUser,
       {}},
      {"the user's root in a sticky folder everyone may write",
       [](const stdfs::path& b) {
         Folder(b / "t", 0, 0, 01777);
         Folder(b / "t" / "r", kUser, kUser, 0700);
         return b / "t" / "r";
       },
       kUser,
       {}},
      {"a root of root's below a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "u", kUser, kUser, 0755);
         Folder(b / "u" / "r", 0, 0, 0755);
         return b / "u" / "r";
       },
       kUser,
       {}},
      {"a root not made yet below a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "u", kUser, kUser, 0755);
         return b / "u" / "not" / "yet";
       },
       kUser,
       {}},
      {"the user's link at the root's name",
       [](const stdfs::path& b) {
         Folder(b / "target", 0, 0, 0755);
         stdfs::create_symlink(b / "target", b / "r");
         EXPECT_EQ(::lchown((b / "r").c_str(), kUser, kUser), 0);
         return b / "r";
       },
       kUser,
       {}},
      {"root's link at the root's name leading to a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "theirs", kUser, kUser, 0755);
         stdfs::create_symlink(b / "theirs", b / "r");
         return b / "r";
       },
       kUser,
       {}},
      {"root's link at the root's name leading to a folder not made yet in a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "u", kUser, kUser, 0755);
         stdfs::create_symlink("u/not-yet", b / "r");
         return b / "r" / "deeper";
       },
       kUser,
       {}},
      {"`..` after root's link into a folder of the user's, where the name alone leads to root's",
       [](const stdfs::path& b) {
         Folder(b / "u" / "deep", kUser, kUser, 0755);
         ::chown((b / "u").c_str(), kUser, kUser);
         stdfs::create_symlink("u/deep", b / "l");
         Folder(b / "r", 0, 0, 0755);
         return b / "l/../r";
       },
       kUser,
       {}},
      {"`..` after the working folder, a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "u" / "work", kUser, kUser, 0755);
         ::chown((b / "u").c_str(), kUser, kUser);
         EXPECT_EQ(::chdir((b / "u" / "work").c_str()), 0);
         return stdfs::path("/proc/self/cwd/../r");
       },
       kUser,
       {}},
      {"root's link at the root's name leading to a folder of root's",
       [](const stdfs::path& b) {
         Folder(b / "target", 0, 0, 0755);
         stdfs::create_symlink(b / "target", b / "r");
         return b / "r";
       },
       0,
       {}},
      {"a root of root's whose ACL lets the user write it",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0755);
         EXPECT_TRUE(SetAcl(b / "r", "system.posix_acl_access", AclWith(kAclUser, kUser, 7, 7)));
         return b / "r";
       },
       kUser,
       {}},
      {"a root of root's whose ACL entry for the user its mask keeps from writing",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0755);
         EXPECT_TRUE(SetAcl(b / "r", "system.posix_acl_access", AclWith(kAclUser, kUser, 7, 5)));
         return b / "r";
       },
       0,
       {}},
      {"a root of root's whose default ACL lets the user write what is made in it",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0755);
         EXPECT_TRUE(SetAcl(b / "r", "system.posix_acl_default", AclWith(kAclUser, kUser, 7, 7)));
         return b / "r";
       },
       kUser,
       {}},
      {"a root whose top folder alone is root's: the registry folder is the user's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "registry", kUser, kUser, 0700);
         return b / "r";
       },
       kUser,
       {}},
      {"a hive of the user's in the registry folder of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "registry", 0, 0, 0700);
         testing_support::WriteHostFile(b / "r" / "registry" / "HKLM.db-wal", "");
         EXPECT_EQ(::chown((b / "r" / "registry" / "HKLM.db-wal").c_str(), kUser, kUser), 0);
         return b / "r";
       },
       kUser,
       {}},
      {"a machine.json of the user's in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0755);
         testing_support::WriteHostFile(b / "r" / "machine.json", "{}");
         EXPECT_EQ(::chown((b / "r" / "machine.json").c_str(), kUser, kUser), 0);
         return b / "r";
       },
       kUser,
       {}},
      {"Program Files of the user's in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "Program Files", kUser, kUser, 0755);
         return b / "r";
       },
       kUser,
       {}},
      // Handed over by an earlier run that kept root: taken back, not judged.
      {"kernel and ipc folders of the user's, with a link of theirs, in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0755);
         for (const char* folder : {"kernel", "kernel/Global", "ipc", "ipc/Global"}) {
           Folder(b / "r" / folder, kUser, kUser, 0700);
         }
         Folder(b / "theirs", kUser, kUser, 0755);
         stdfs::create_symlink(b / "theirs", b / "r" / "ipc" / "Global" / "Installer");
         EXPECT_EQ(::lchown((b / "r" / "ipc" / "Global" / "Installer").c_str(), kUser, kUser), 0);
         return b / "r";
       },
       0,
       {}},
      // Where the run writes: an install folder, a folder below it, the
      // profile's folders, and a folder a link there leads to.
      {"an install folder of the user's below Program Files in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "Program Files", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "Program Files" / "Corvane", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "Program Files" / "Corvane" / "Nuvarel", kUser, kUser, 0755);
         return b / "r";
       },
       kUser,
       {}},
      {"a folder of the user's deep in an install folder of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "Program Files (x86)" / "Corvane" / "Nuvarel" / "bin", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "Program Files (x86)" / "Corvane" / "Nuvarel" / "bin" / "plugins", kUser, kUser,
                0755);
         return b / "r";
       },
       kUser,
       {}},
      {"a folder of the user's in the login user's profile in a root of root's",
       [](const stdfs::path& b) {
         const stdfs::path profile = b / "r" / "drive_c" / "Users" / platform::root::LoginUserName();
         Folder(profile / "AppData" / "Local", 0, 0, 0755);
         Folder(profile / "AppData" / "Local" / "Temp", kUser, kUser, 0700);
         return b / "r";
       },
       kUser,
       {}},
      {"the login user's profile folder of the user's in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "Users", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "Users" / platform::root::LoginUserName(), kUser, kUser, 0755);
         return b / "r";
       },
       kUser,
       {}},
      // ProgramData holds the common Start Menu and the record of a setup
      // program still running: the run writes there as in Program Files.
      {"ProgramData of the user's in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "ProgramData", kUser, kUser, 0755);
         return b / "r";
       },
       kUser,
       {}},
      {"a folder of the user's below ProgramData in a root of root's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "ProgramData" / "Microsoft" / "Windows", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "ProgramData" / "Microsoft" / "Windows" / "Start Menu", kUser, kUser, 0755);
         return b / "r";
       },
       kUser,
       {}},
      {"root's link below ProgramData leading to a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "ProgramData", 0, 0, 0755);
         Folder(b / "theirs", kUser, kUser, 0755);
         stdfs::create_symlink(b / "theirs", b / "r" / "drive_c" / "ProgramData" / "Microsoft");
         return b / "r";
       },
       kUser,
       {}},
      {"root's link below Program Files leading to a folder of the user's",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "Program Files" / "Corvane", 0, 0, 0755);
         Folder(b / "theirs", kUser, kUser, 0755);
         stdfs::create_symlink(b / "theirs", b / "r" / "drive_c" / "Program Files" / "Corvane" / "Nuvarel");
         return b / "r";
       },
       kUser,
       {}},
      {"install and profile folders of root's alone",
       [](const stdfs::path& b) {
         Folder(b / "r" / "drive_c" / "Program Files" / "Corvane" / "Nuvarel" / "bin", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "Users" / platform::root::LoginUserName() / "Desktop", 0, 0, 0755);
         Folder(b / "r" / "drive_c" / "Users" / "nobody" / "Desktop", kUser, kUser, 0755);
         return b / "r";
       },
       0,
       {}},
      {"links that lead round in circles",
       [](const stdfs::path& b) {
         stdfs::create_symlink("b", b / "a");
         stdfs::create_symlink("a", b / "b");
         return b / "a" / "r";
       },
       0, [](const stdfs::path&) { return std::string("lead round in circles"); }},
      {"a root everyone may write",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 0777);
         return b / "r";
       },
       0, in("r")},
      {"a sticky root everyone may write",
       [](const stdfs::path& b) {
         Folder(b / "r", 0, 0, 01777);
         return b / "r";
       },
       0, in("r")},
      {"a root not made yet in a sticky folder everyone may write",
       [](const stdfs::path& b) {
         Folder(b / "t", 0, 0, 01777);
         return b / "t" / "r";
       },
       0, in("t")},
      {"a root whose user has no account",
       [](const stdfs::path& b) {
         Folder(b / "r", 4242420, 4242420, 0700);
         return b / "r";
       },
       0, [](const stdfs::path&) { return std::string("uid 4242420, which has no account"); }},
  };
  if (other) {
    const auto [other_uid, other_gid] = *other;
    cases.push_back({"a root the private group of one user may write",
                     [other_gid](const stdfs::path& b) {
                       Folder(b / "r", 0, other_gid, 0775);
                       return b / "r";
                     },
                     other_uid,
                     {}});
    cases.push_back({"a root of root's whose ACL lets two users write it",
                     [other_uid](const stdfs::path& b) {
                       Folder(b / "r", 0, 0, 0755);
                       EXPECT_TRUE(SetAcl(b / "r", "system.posix_acl_access",
                                          {{kAclUserObj, 7, kAclNoId},
                                           {kAclUser, 7, kUser},
                                           {kAclUser, 7, other_uid},
                                           {kAclGroupObj, 5, kAclNoId},
                                           {kAclMask, 7, kAclNoId},
                                           {kAclOther, 5, kAclNoId}}));
                       return b / "r";
                     },
                     0, in("r")});
    cases.push_back({"folders of two users on the way",
                     [other_uid](const stdfs::path& b) {
                       Folder(b / "u", kUser, kUser, 0755);
                       Folder(b / "u" / "v", other_uid, 0, 0755);
                       return b / "u" / "v" / "r";
                     },
                     0, in("u/v")});
  }
  if (shared) {
    cases.push_back({"a root a shared group may write",
                     [g = *shared](const stdfs::path& b) {
                       Folder(b / "r", 0, g, 0775);
                       return b / "r";
                     },
                     0, in("r")});
    cases.push_back({"a root of root's whose ACL lets a shared group write it",
                     [g = *shared](const stdfs::path& b) {
                       Folder(b / "r", 0, 0, 0755);
                       EXPECT_TRUE(SetAcl(b / "r", "system.posix_acl_access", AclWith(kAclGroup, g, 7, 7)));
                       return b / "r";
                     },
                     0, in("r")});
  }
  const stdfs::path cwd = stdfs::current_path();
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    Base base;
    const stdfs::path root = c.make(base.path());
    const std::string resolved = KernelPath(root);
    ::setenv("NUVAREL_ROOT", root.c_str(), 1);
    ElevatedStart started = StartElevated();
    ::unsetenv("NUVAREL_ROOT");
    stdfs::current_path(cwd);
    if (c.refused) {
      EXPECT_NE(started.refused.find(c.refused(base.path())), std::string::npos) << started.refused;
      EXPECT_EQ(started.refused.find('\n'), std::string::npos) << started.refused;
      EXPECT_FALSE(started.self);
      continue;
    }
    ASSERT_EQ(started.refused, "");
    const passwd* pw = ::getpwuid(c.becomes);
    ASSERT_NE(pw, nullptr);
    if (c.becomes == 0) {
      ASSERT_TRUE(started.self);
      EXPECT_EQ(started.self->status["Uid"], "0 0 0 0");
      EXPECT_EQ(started.self->env["NUVAREL_ROOT"], resolved);
      continue;
    }
    EXPECT_TRUE(RanWhollyAs(started.self, c.becomes, pw->pw_gid));
    EXPECT_EQ(started.self->status["Groups"], GroupsOf(c.becomes));
    EXPECT_FALSE(started.way_back);
    EXPECT_FALSE(started.dumpable);
    EXPECT_EQ(started.self->env["HOME"], pw->pw_dir);
    EXPECT_EQ(started.self->env["USER"], pw->pw_name);
    EXPECT_EQ(started.self->env["LOGNAME"], pw->pw_name);
    EXPECT_EQ(started.self->env["NUVAREL_ROOT"], resolved);
  }
}

// The kernel leaves a process whose ids changed dumpable when
// fs.suid_dumpable says so: the run that became the user makes itself
// undumpable all the same. The test makes it dumpable right after the
// change, as such a kernel leaves it.
TEST(BecomeRootsUser, ARunThatBecameTheUserIsUndumpableWhateverTheKernelLeftIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Base base;
  Folder(base.path() / "r", kUser, kUser, 0700);
  ::setenv("NUVAREL_ROOT", (base.path() / "r").c_str(), 1);
  const ElevatedStart started = StartElevated(
      [] { become_roots_user_testing::AfterTheChangeOfIds([] { ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }); });
  ::unsetenv("NUVAREL_ROOT");
  ASSERT_EQ(started.refused, "");
  EXPECT_TRUE(RanWhollyAs(started.self, kUser, kUser));
  EXPECT_FALSE(started.dumpable);
}

struct StartCase {
  const char* name;
  // Starts the program that records as `name` (machine.json names it, or
  // it is given); what went wrong, empty when it ran.
  std::function<std::string(const stdfs::path& program)> start;
};

std::string Ran(std::optional<process::Process> child, int error) {
  if (!child) return "not started, errno " + std::to_string(error);
  uint32_t code = 0;
  if (child->Wait(std::chrono::minutes(1), &code) != process::WaitResult::kExited) return "did not end";
  return {};
}

// Run through sudo -E from root's terminal in the user's root, as a member
// of the terminal's session or as its leader, with a program of the
// system, the opener and journalctl that machine.json names, the
// proxy-script helper, and a library's own fork: each runs as the user
// wholly, with the user's HOME, USER, LOGNAME and SHELL, and nothing else
// of root's environment (its runtime folder, session bus and secrets, the
// user's data folder it carried); none has a controlling terminal, and none
// holds a descriptor of root's (its terminal, a file only root may read).
TEST(BecomeRootsUser, EverythingAnElevatedRunInTheUsersRootStartsIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::RanAsRecords records;
  testing_support::ScopedRoot root;
  Base places;
  // Root's runtime folder and session bus, and the user's data folder, as
  // the environment of sudo -E carries them.
  Folder(places.path() / "run-root", 0, 0, 0700);
  testing_support::WriteHostFile(places.path() / "run-root" / "bus", "");
  Folder(places.path() / "data-user", kUser, kUser, 0700);
  // Root's terminal, and a file only root may read.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminal_name = ::ptsname(terminal);
  const stdfs::path secret = places.path() / "root-only";
  testing_support::WriteHostFile(secret, "root's\n");
  stdfs::permissions(secret, stdfs::perms(0600));
  stdfs::create_directories(root.drive_c());
  root.WriteMachineJson({{"shell_open", records.SystemProgram("opener").string()},
                         {"journalctl", records.SystemProgram("journalctl").string()}});
  for (const auto& item : stdfs::recursive_directory_iterator(root.path())) {
    ASSERT_EQ(::lchown(item.path().c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::chown(root.path().c_str(), kUser, kUser), 0);
  const auto sudo_e = [&](bool leader) {
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("XDG_RUNTIME_DIR", (places.path() / "run-root").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (places.path() / "run-root" / "bus").string()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (places.path() / "data-user").c_str(), 1);
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    ::setenv("SECRET_OF_ROOT", "root's", 1);
    // A session of its own, the terminal its controlling one and its
    // streams, and root's file open, as root's shell leaves them; the run
    // is its leader (a program a login shell replaced itself with) or a
    // member (as a program root's shell starts) whose leader waits.
    if (::setsid() < 0) ::_exit(3);
    const int tty = ::open(terminal_name.c_str(), O_RDWR);
    if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) ::_exit(3);
    if (::open(secret.c_str(), O_RDONLY) < 0) ::_exit(3);
    if (leader) return;
    if (const pid_t member = ::fork(); member != 0) {
      int status = 0;
      ::_exit(member > 0 && ::waitpid(member, &status, 0) == member ? 0 : 3);
    }
  };
  const StartCase kCases[] = {
      {"program",
       [](const stdfs::path& program) {
         int error = 0;
         return Ran(process::Spawn(program, {program.string()}, {}, &error), error);
       }},
      {"opener",
       [](const stdfs::path&) {
         int error = 0;
         return Ran(process::ShellOpen("https://example.invalid/terms", &error), error);
       }},
      {"journalctl",
       [](const stdfs::path&) {
         uint32_t status = 0;
         const auto result = system_log::Export("System", std::chrono::hours(1), u"C:\\journal.txt", &status);
         return result == system_log::ExportResult::kExported ? std::string()
                                                              : "export failed, status " + std::to_string(status);
       }},
      {"proxy_script",
       [](const stdfs::path& program) {
         std::string proxy;
         uint32_t error = 0;
         // The helper's answer (none) does not matter: it ran.
         http_fallback::GetProxyForUrl("http://example.invalid/", "http://127.0.0.1:9/proxy.pac", &proxy, &error,
                                       std::chrono::minutes(1), program);
         return std::string();
       }},
      {"forked",
       [](const stdfs::path& program) {
         // As libdbus does for an address of the display, or a module GTK
         // loads: fork and exec, with the whole environment.
         const pid_t child = ::fork();
         if (child == 0) {
           ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
           ::_exit(127);
         }
         int status = 0;
         return child > 0 && ::waitpid(child, &status, 0) == child ? std::string() : std::string("fork failed");
       }},
  };
  for (const bool leader : {false, true}) {
    for (const StartCase& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (leader ? ", run by the session's leader" : ", run by a session member"));
      const stdfs::path program = records.SystemProgram(c.name);
      records.Forget(c.name);
      const ElevatedStart started = StartElevated([&] { sudo_e(leader); }, [&] { return c.start(program); });
      ASSERT_EQ(started.refused, "");
      EXPECT_EQ(started.then, "");
      const std::optional<RanAs> ran = records.Wait(c.name);
      EXPECT_TRUE(RanWhollyAs(ran, kUser, kUser));
      if (!ran) continue;
      const passwd* pw = ::getpwuid(kUser);
      ASSERT_NE(pw, nullptr);
      const std::map<std::string, std::string> want_env = {
          {"HOME", pw->pw_dir},
          {"USER", pw->pw_name},
          {"LOGNAME", pw->pw_name},
          {"SHELL", pw->pw_shell},
          {"NUVAREL_ROOT", root.path().string()},
      };
      // The script records these and XDG_*: others the child may carry of its
      // own (XDG_CURRENT_DESKTOP, ...) do not matter here.
      std::map<std::string, std::string> env = ran->env;
      for (const char* gone : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "SECRET_OF_ROOT"}) {
        EXPECT_EQ(env.count(gone), 0u) << gone << "=" << env[gone];
      }
      for (const auto& [name, value] : want_env) EXPECT_EQ(env[name], value) << name;
      EXPECT_EQ(ran->status.at("Tty"), "0");
      // A library's fork has what the run has.
      const std::string fds = ran->status.at("Fds");
      EXPECT_EQ(fds.find(terminal_name), std::string::npos) << fds;
      EXPECT_EQ(fds.find(secret.string()), std::string::npos) << fds;
    }
  }
  ::close(terminal);
}

}  // namespace
}  // namespace platform::become_roots_user
