/*
 * Builds a tree of files, folders and links under a base path and returns a table of what is to be
 * judged there, for whom, and with which verdict. The owners, modes and ACLs set in the first half
 * decide the verdicts in the second, so the two change together. Giving entries to other users
 * needs root. A failed chown, chmod or ACL call is recorded as a test failure and the building
 * goes on, so later verdicts may then be wrong as well.
 */
#include "testing/who_may_change_cases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/posix_acl.h"
#include "testing/scoped_root.h"

namespace testing_support {

namespace stdfs = std::filesystem;

// The base must not hold an earlier tree: the exclusive open, the FIFO, the hard link and the
// symbolic links fail on names that exist. The mode and owner of base are not set here, yet rows
// that expect "none" for the whole way count on base and the folders above it passing.
std::vector<WhoMayChangeCase> MakeWhoMayChangeCases(const stdfs::path& base) {
  const auto own = [](const stdfs::path& path, mode_t mode, uid_t owner) {
    // The owner's number serves as the group too. lchown changes a link itself, where chown would
    // change the file it points to.
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    // chmod follows links and would change the target's mode, so a link only gets its owner.
    if (!stdfs::is_symlink(path)) {
      EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
  };
  // Missing parents are made as well, but only the last folder gets the mode and owner. The mode
  // is set explicitly because creation is subject to the umask.
  const auto folder = [&](const stdfs::path& path, mode_t mode, uid_t owner = 0) {
    stdfs::create_directories(path);
    own(path, mode, owner);
  };
  const auto file = [&](const stdfs::path& path, mode_t mode, uid_t owner = 0) {
    WriteHostFile(path, "x");
    own(path, mode, owner);
  };
  constexpr uid_t kUser = kJudgedUser;
  constexpr uid_t kOther = kOtherUser;
  folder(base / "roots", 0755);
  file(base / "roots" / "file", 0644);
  // 0664 lets the group write and 0646 lets everyone else write but not the group, so each file
  // shows one reason alone.
  file(base / "roots" / "group_writes", 0664);
  file(base / "roots" / "everyones", 0646);
  // The same kind of file passes or fails by who asks: the judged user's own file is fine for that
  // user and a fault for root, while the other user's is a fault for both.
  file(base / "roots" / "users", 0644, kUser);
  file(base / "roots" / "others", 0644, kOther);
  file(base / "roots" / "listed", 0644);
  // With a named entry present, the mode's group bits show the ACL's mask, so this file looks like
  // 0664. The row expects "access_list", not "group_writes", so the ACL has to be read to find who
  // may really write.
  EXPECT_TRUE(SetAcl(base / "roots" / "listed", "system.posix_acl_access", AclWith(kAclUser, kOther, 6, 6)));
  folder(base / "roots" / "inherits", 0755);
  EXPECT_TRUE(SetAcl(base / "roots" / "inherits", "system.posix_acl_default", AclWith(kAclUser, kOther, 7, 7)));
  // Made as the run makes its files (0644): the mask it inherits with the
  // other user's entry lets nobody but its owner write.
  const stdfs::path made_path = base / "roots" / "inherits" / "made";
  // A default ACL is applied only when a file is created, hence O_EXCL. The group bits of 0644 cut
  // the inherited mask from 7 to 4, and the entry's 7 & 4 leaves 4, read only. The file itself
  // therefore passes, while its folder is still at fault.
  const int made = ::open(made_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(made, 0);
  if (made >= 0) ::close(made);
  file(base / "roots" / "users_listed", 0644);
  // The listed user is the one judged, so the file passes for that user and fails for root.
  EXPECT_TRUE(SetAcl(base / "roots" / "users_listed", "system.posix_acl_access", AclWith(kAclUser, kUser, 6, 6)));
  file(base / "roots" / "masked", 0644);
  // The entry grants 6 but the mask is 4, and 6 & 4 = 4: the other user may read and not write, so
  // the file passes.
  EXPECT_TRUE(SetAcl(base / "roots" / "masked", "system.posix_acl_access", AclWith(kAclUser, kOther, 6, 4)));
  file(base / "roots" / "group_listed", 0644);
  // The number of the other user stands for a group here, which is why the expected text says "the
  // group (65533)".
  EXPECT_TRUE(SetAcl(base / "roots" / "group_listed", "system.posix_acl_access", AclWith(kAclGroup, kOther, 6, 6)));
  file(base / "roots" / "group_entry", 0644);
  // These three entries say no more than a mode does, here 0664, so the expected reason is
  // "group_writes" and not "access_list".
  EXPECT_TRUE(SetAcl(base / "roots" / "group_entry", "system.posix_acl_access",
                     {{kAclUserObj, 6, kAclNoId}, {kAclGroupObj, 6, kAclNoId}, {kAclOther, 4, kAclNoId}}));
  folder(base / "roots" / "users_inherit", 0755);
  EXPECT_TRUE(SetAcl(base / "roots" / "users_inherit", "system.posix_acl_default", AclWith(kAclUser, kUser, 7, 7)));
  folder(base / "roots" / "others_read", 0755);
  // 5 & 7 = 5, read and search without write, so the default ACL grants others no change to what
  // is made in the folder.
  EXPECT_TRUE(SetAcl(base / "roots" / "others_read", "system.posix_acl_default", AclWith(kAclUser, kOther, 5, 7)));
  file(base / "roots" / "two_names", 0644);
  // A second name is no fault for a plain "file"; only the "sole_file" and "lock_file" rows expect
  // "many_names".
  stdfs::create_hard_link(base / "roots" / "two_names", base / "roots" / "second_name");
  file(base / "roots" / "lock", 0600);
  // The group may only read this file, but whoever can open a file can also flock it, so a lock is
  // held to a stricter rule than a plain file.
  file(base / "roots" / "readable_lock", 0640);
  EXPECT_EQ(::mkfifo((base / "roots" / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(base / "roots" / "file", base / "roots" / "roots_link");
  // Both links lead to the same good file and differ only in owner. For root, the user's link
  // fails for its owner; for that user, it fails for being a link.
  stdfs::create_symlink(base / "roots" / "file", base / "roots" / "users_link");
  own(base / "roots" / "users_link", 0, kUser);
  folder(base / "users", 0755, kUser);
  file(base / "users" / "file", 0644, kUser);
  // In a sticky folder only an entry's owner, the folder's owner or root may rename or remove it.
  // So root's file inside passes although everyone may write the folder, the user's file fails for
  // its own owner, and the folder itself fails when it is the one asked about.
  folder(base / "sticky", 01777);
  file(base / "sticky" / "roots", 0644);
  file(base / "sticky" / "users", 0644, kUser);
  // Without the sticky bit anyone may replace root's file in here, so the file passes by itself
  // and fails once the way to it counts.
  folder(base / "everyones", 0777);
  file(base / "everyones" / "file", 0644);
  stdfs::create_directory_symlink(base / "roots", base / "link");

  // The two verdicts in a row are for the entry by itself and for the entry with the way to it.
  // They differ in three rows: the file below a default ACL, the one in the folder everyone may
  // write, and the one reached through a link. The path after them names the place at fault when
  // that is not the entry asked about, and is empty otherwise. The last text is a fragment of the
  // expected message, empty where both verdicts are "none".
  return {
      {"root's alone", base / "roots" / "file", 0, "file", "none", "none", {}, ""},
      {"root's alone for a user", base / "roots" / "file", kUser, "file", "none", "none", {}, ""},
      {"a folder of root's alone", base / "roots", 0, "folder", "none", "none", {}, ""},
      {"the user's own for the user", base / "users" / "file", kUser, "file", "none", "none", {}, ""},
      {"the user's own for root",
       base / "roots" / "users",
       0,
       "file",
       "owner",
       "owner",
       {},
       "user nobody (65534) may change it: the file "},
      {"another user's for the user",
       base / "roots" / "others",
       kUser,
       "file",
       "owner",
       "owner",
       {},
       "(65533) may change it: the file "},
      {"group-writable",
       base / "roots" / "group_writes",
       0,
       "file",
       "group_writes",
       "group_writes",
       {},
       ") may change it: it may write the file "},
      {"group-writable for a user",
       base / "roots" / "group_writes",
       kUser,
       "file",
       "group_writes",
       "group_writes",
       {},
       "may write the file "},
      {"everyone may write",
       base / "roots" / "everyones",
       0,
       "file",
       "others_write",
       "others_write",
       {},
       "everyone may change it"},
      {"an access ACL",
       base / "roots" / "listed",
       0,
       "file",
       "access_list",
       "access_list",
       {},
       "(65533) may change it: the access list (ACL) of the file "},
      {"an access ACL naming only the user, for the user",
       base / "roots" / "users_listed",
       kUser,
       "file",
       "none",
       "none",
       {},
       ""},
      {"an access ACL naming the user, for root",
       base / "roots" / "users_listed",
       0,
       "file",
       "access_list",
       "access_list",
       {},
       "user nobody (65534) may change it: the access list (ACL) of the file "},
      {"an access ACL whose mask lets nobody else write", base / "roots" / "masked", 0, "file", "none", "none", {}, ""},
      {"an access ACL naming a group that may write",
       base / "roots" / "group_listed",
       0,
       "file",
       "access_list",
       "access_list",
       {},
       "the group (65533) may change it: the access list (ACL) of the file "},
      {"an access ACL letting the owning group write",
       base / "roots" / "group_entry",
       0,
       "file",
       "group_writes",
       "group_writes",
       {},
       "may change it: it may write the file "},
      {"a folder's default ACL",
       base / "roots" / "inherits",
       0,
       "folder",
       "access_list",
       "access_list",
       {},
       "(65533) may change what is made in it: the default access list (ACL) of the folder "},
      {"a file made 0644 below a default ACL naming another user", base / "roots" / "inherits" / "made", 0, "file",
       "none", "access_list", base / "roots" / "inherits", "the default access list (ACL) of the folder "},
      {"a default ACL naming only the user, for the user",
       base / "roots" / "users_inherit",
       kUser,
       "folder",
       "none",
       "none",
       {},
       ""},
      {"a default ACL letting another user only read",
       base / "roots" / "others_read",
       0,
       "folder",
       "none",
       "none",
       {},
       ""},
      {"a file system that keeps no ACLs", "/proc/sys", 0, "folder", "access_list", "access_list", "/proc",
       "the ACL of the folder /proc cannot be read ("},
      {"a link of root's", base / "roots" / "roots_link", 0, "file", "link", "link", {}, "the link "},
      {"a link of the user's, for root",
       base / "roots" / "users_link",
       0,
       "file",
       "owner",
       "owner",
       {},
       "may change it: the link "},
      {"a link of the user's, for the user",
       base / "roots" / "users_link",
       kUser,
       "file",
       "link",
       "link",
       {},
       "only a name without links"},
      {"two names, any file", base / "roots" / "two_names", 0, "file", "none", "none", {}, ""},
      {"two names, one asked",
       base / "roots" / "two_names",
       0,
       "sole_file",
       "many_names",
       "many_names",
       {},
       "another name"},
      {"a lock of its owner's alone", base / "roots" / "lock", 0, "lock_file", "none", "none", {}, ""},
      {"a lock its group may open",
       base / "roots" / "readable_lock",
       0,
       "lock_file",
       "others_open",
       "others_open",
       {},
       "hold its lock"},
      {"a lock with two names",
       base / "roots" / "two_names",
       0,
       "lock_file",
       "many_names",
       "many_names",
       {},
       "another name"},
      {"a FIFO where a file is asked",
       base / "roots" / "fifo",
       0,
       "file",
       "wrong_kind",
       "wrong_kind",
       {},
       "it is not a regular file"},
      {"a folder where a file is asked",
       base / "roots",
       0,
       "file",
       "wrong_kind",
       "wrong_kind",
       {},
       "it is not a regular file"},
      {"a file where a folder is asked",
       base / "roots" / "file",
       0,
       "folder",
       "wrong_kind",
       "wrong_kind",
       {},
       "it is not a folder"},
      {"the user's folder on the way, for root", base / "users" / "file", 0, "file", "owner", "owner", base / "users",
       "user nobody (65534) may change it: the folder "},
      {"a folder everyone may write on the way", base / "everyones" / "file", 0, "file", "none", "others_write",
       base / "everyones", "everyone may write the folder "},
      {"a sticky folder on the way", base / "sticky" / "roots", 0, "file", "none", "none", {}, ""},
      {"the user's entry in a sticky folder", base / "sticky" / "users", 0, "file", "owner", "owner", {}, "the file "},
      {"a sticky folder named itself",
       base / "sticky",
       0,
       "folder",
       "others_write",
       "others_write",
       {},
       "everyone may write the folder "},
      {"a link on the way", base / "link" / "file", 0, "file", "none", "link", base / "link", "the link "},
      {"not there", base / "roots" / "none", 0, "file", "cannot_look_at", "cannot_look_at", {}, "cannot open it: "},
  };
}

}  // namespace testing_support
