/*
 * Puts one starting state per table row at a lock file's name, opens that name once with
 * OpenRootsLockFile, and expects the same end from every row: a single file of root's, mode 0600,
 * without an ACL, and the descriptor open on it. Rows differ in whether the file that stood there
 * has to survive. Each row works in a ScopedRoot of its own. Giving files to another owner takes
 * root, so the test is skipped for anyone else.
 */
#include "platform/files/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/access/who_may_change.h"
#include "testing/posix_acl.h"
#include "testing/scoped_root.h"

namespace platform::fs::host {
namespace {

constexpr uid_t kUser = 54321;

// With no buffer and size 0, lgetxattr answers the value's length, so 0 or more means the
// attribute is there; an absent one gives -1.
bool HasAccessAcl(const std::filesystem::path& path) {
  return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// What stands at a lock file's name before a run as root opens it: only a
// file root's alone is used as it is; where nothing stands, one is made
// root's alone also in a folder whose default ACL would let a user read
// it; anything else is replaced, and a second name of root's file is
// removed without the file changing. No other name is left in the folder.
TEST(RootsLockFile, OnlyAFileRootsAloneIsUsedAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  using Make = std::function<void(const std::filesystem::path& at, const std::filesystem::path& roots)>;
  const auto file = [](mode_t mode, uid_t owner) {
    return [=](const std::filesystem::path& at, const std::filesystem::path&) {
      testing_support::WriteHostFile(at, "");
      ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(at.c_str(), mode), 0);
    };
  };
  const struct {
    const char* name;
    Make make;
    bool kept;
  } cases[] = {
      {"nothing", nullptr, false},
      {"nothing, in a folder whose default ACL lets a user read",
       [](const std::filesystem::path& at, const std::filesystem::path&) {
         // New files in a folder inherit its default ACL, so a lock file made here carries the
         // user's entry until it is taken off.
         ASSERT_TRUE(testing_support::SetAcl(at.parent_path(), "system.posix_acl_default",
                                             testing_support::AclWith(testing_support::kAclUser, kUser, 4, 4)));
       },
       false},
      {"root's alone", file(0600, 0), true},
      {"root's, others may read", file(0644, 0), false},
      {"root's, its group may read", file(0640, 0), false},
      {"another user's", file(0600, kUser), false},
      {"root's with an ACL that lets a user read",
       [&](const std::filesystem::path& at, const std::filesystem::path& roots) {
         // Starts from the state that is kept, so the ACL alone must be what gets the file
         // replaced.
         file(0600, 0)(at, roots);
         ASSERT_TRUE(testing_support::SetAcl(at, "system.posix_acl_access",
                                             testing_support::AclWith(testing_support::kAclUser, kUser, 4, 4)));
       },
       false},
      {"a second name of root's file",
       [](const std::filesystem::path& at, const std::filesystem::path& roots) {
         ASSERT_EQ(::link(roots.c_str(), at.c_str()), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    const auto folder = root.path() / "locks";
    std::filesystem::create_directories(folder);
    const auto at = folder / "x.lock";
    const auto roots = root.path() / "roots";
    testing_support::WriteHostFile(roots, "root's own\n");
    ASSERT_EQ(::chmod(roots.c_str(), 0600), 0);
    if (c.make) {
      ASSERT_NO_FATAL_FAILURE(c.make(at, roots));
    }
    struct stat before {};
    const bool stood = ::lstat(at.c_str(), &before) == 0;

    const int fd = OpenRootsLockFile(at, O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(fd, &held), 0);
    ASSERT_EQ(::lstat(at.c_str(), &named), 0);
    EXPECT_TRUE(platform::access::JudgeOpen(fd, 0, platform::access::Kind::kLockFile));
    ::close(fd);
    // A lock keeps others out only when they open the same inode, so the descriptor must be on the
    // file the name now gives.
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(named.st_uid, 0u);
    EXPECT_EQ(named.st_mode & 07777, 0600u);
    EXPECT_EQ(named.st_nlink, 1u);
    EXPECT_FALSE(HasAccessAcl(at));
    // Replace's exchange has both files in existence at once, so the fresh one cannot carry the
    // old inode number. `stood` covers the rows with no file before, where `before` is still zero.
    EXPECT_EQ(stood && named.st_ino == before.st_ino, c.kept);
    EXPECT_EQ(testing_support::ReadHostFile(roots), "root's own\n");
    EXPECT_EQ(std::filesystem::hard_link_count(roots), 1u);
    std::set<std::string> names;
    // A temporary "x.lock.new-" name left behind by Replace would show up here.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"x.lock"});
  }
}

}  // namespace
}  // namespace platform::fs::host
