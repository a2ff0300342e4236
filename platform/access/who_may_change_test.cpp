#include "platform/access/who_may_change.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/posix_acl.h"
#include "testing/scoped_root.h"

namespace platform::access {
namespace {

namespace stdfs = std::filesystem;
using Fault = Answer::Fault;

constexpr uid_t kUser = 65534;   // nobody
constexpr uid_t kOther = 65533;  // a user who is neither

// The judgement's cases, each judged three ways: by its path from / down
// (JudgePath), by its name in its folder (JudgeAt) and open (JudgeOpen, on
// an O_PATH descriptor that does not follow a link). `entry` is what the
// entry itself answers (JudgeAt, JudgeOpen); `path` what the walk answers,
// which also judges the folders on the way, and `blamed` the entry the walk
// names.
TEST(WhoMayChange, OneJudgementOfEveryCase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot places;
  const stdfs::path base = places.path();
  const auto own = [](const stdfs::path& path, mode_t mode, uid_t owner) {
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    if (!stdfs::is_symlink(path)) {
      EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
  };
  const auto folder = [&](const stdfs::path& path, mode_t mode, uid_t owner = 0) {
    stdfs::create_directories(path);
    own(path, mode, owner);
  };
  const auto file = [&](const stdfs::path& path, mode_t mode, uid_t owner = 0) {
    testing_support::WriteHostFile(path, "x");
    own(path, mode, owner);
  };
  folder(base / "roots", 0755);
  file(base / "roots" / "file", 0644);
  file(base / "roots" / "group_writes", 0664);
  file(base / "roots" / "everyones", 0646);
  file(base / "roots" / "users", 0644, kUser);
  file(base / "roots" / "others", 0644, kOther);
  file(base / "roots" / "listed", 0644);
  ASSERT_TRUE(testing_support::SetAcl(base / "roots" / "listed", kAccessAcl,
                                      testing_support::AclWith(testing_support::kAclUser, kOther, 6, 6)));
  folder(base / "roots" / "inherits", 0755);
  ASSERT_TRUE(testing_support::SetAcl(base / "roots" / "inherits", kDefaultAcl,
                                      testing_support::AclWith(testing_support::kAclUser, kOther, 7, 7)));
  file(base / "roots" / "two_names", 0644);
  stdfs::create_hard_link(base / "roots" / "two_names", base / "roots" / "second_name");
  file(base / "roots" / "lock", 0600);
  file(base / "roots" / "readable_lock", 0640);
  ASSERT_EQ(::mkfifo((base / "roots" / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(base / "roots" / "file", base / "roots" / "roots_link");
  stdfs::create_symlink(base / "roots" / "file", base / "roots" / "users_link");
  own(base / "roots" / "users_link", 0, kUser);
  folder(base / "users", 0755, kUser);
  file(base / "users" / "file", 0644, kUser);
  folder(base / "sticky", 01777);
  file(base / "sticky" / "roots", 0644);
  file(base / "sticky" / "users", 0644, kUser);
  folder(base / "everyones", 0777);
  file(base / "everyones" / "file", 0644);
  stdfs::create_directory_symlink(base / "roots", base / "link");

  const struct {
    const char* name;
    stdfs::path path;
    uid_t user;
    Kind kind;
    Fault entry;
    Fault path_fault;
    stdfs::path blamed;  // empty: the entry named
    std::string says;    // in the phrase of the walk's answer
  } kCases[] = {
      {"root's alone", base / "roots" / "file", 0, Kind::kFile, Fault::kNone, Fault::kNone, {}, ""},
      {"root's alone for a user", base / "roots" / "file", kUser, Kind::kFile, Fault::kNone, Fault::kNone, {}, ""},
      {"a folder of root's alone", base / "roots", 0, Kind::kFolder, Fault::kNone, Fault::kNone, {}, ""},
      {"the user's own for the user", base / "users" / "file", kUser, Kind::kFile, Fault::kNone, Fault::kNone, {},
       ""},
      {"the user's own for root", base / "roots" / "users", 0, Kind::kFile, Fault::kOwner, Fault::kOwner, {},
       "user nobody (65534) may change it: the file "},
      {"another user's for the user", base / "roots" / "others", kUser, Kind::kFile, Fault::kOwner, Fault::kOwner,
       {}, "(65533) may change it: the file "},
      {"group-writable", base / "roots" / "group_writes", 0, Kind::kFile, Fault::kGroupWrites, Fault::kGroupWrites,
       {}, ") may change it: it may write the file "},
      {"group-writable for a user", base / "roots" / "group_writes", kUser, Kind::kFile, Fault::kGroupWrites,
       Fault::kGroupWrites, {}, "may write the file "},
      {"everyone may write", base / "roots" / "everyones", 0, Kind::kFile, Fault::kOthersWrite, Fault::kOthersWrite,
       {}, "everyone may change it"},
      {"an access ACL", base / "roots" / "listed", 0, Kind::kFile, Fault::kAccessList, Fault::kAccessList, {},
       "an access list (ACL) names may change it: the file "},
      {"a folder's default ACL", base / "roots" / "inherits", 0, Kind::kFolder, Fault::kAccessList,
       Fault::kAccessList, {}, "may change what is made in it: the folder "},
      {"a link of root's", base / "roots" / "roots_link", 0, Kind::kFile, Fault::kLink, Fault::kLink, {},
       "the link "},
      {"a link of the user's, for root", base / "roots" / "users_link", 0, Kind::kFile, Fault::kOwner, Fault::kOwner,
       {}, "may change it: the link "},
      {"a link of the user's, for the user", base / "roots" / "users_link", kUser, Kind::kFile, Fault::kLink,
       Fault::kLink, {}, "only a name without links"},
      {"two names, any file", base / "roots" / "two_names", 0, Kind::kFile, Fault::kNone, Fault::kNone, {}, ""},
      {"two names, one asked", base / "roots" / "two_names", 0, Kind::kSoleFile, Fault::kManyNames,
       Fault::kManyNames, {}, "another name"},
      {"a lock of its owner's alone", base / "roots" / "lock", 0, Kind::kLockFile, Fault::kNone, Fault::kNone, {},
       ""},
      {"a lock its group may open", base / "roots" / "readable_lock", 0, Kind::kLockFile, Fault::kOthersOpen,
       Fault::kOthersOpen, {}, "hold its lock"},
      {"a lock with two names", base / "roots" / "two_names", 0, Kind::kLockFile, Fault::kManyNames,
       Fault::kManyNames, {}, "another name"},
      {"a FIFO where a file is asked", base / "roots" / "fifo", 0, Kind::kFile, Fault::kWrongKind, Fault::kWrongKind,
       {}, "it is not a regular file"},
      {"a folder where a file is asked", base / "roots", 0, Kind::kFile, Fault::kWrongKind, Fault::kWrongKind, {},
       "it is not a regular file"},
      {"a file where a folder is asked", base / "roots" / "file", 0, Kind::kFolder, Fault::kWrongKind,
       Fault::kWrongKind, {}, "it is not a folder"},
      {"the user's folder on the way, for root", base / "users" / "file", 0, Kind::kFile, Fault::kOwner,
       Fault::kOwner, base / "users", "user nobody (65534) may change it: the folder "},
      {"a folder everyone may write on the way", base / "everyones" / "file", 0, Kind::kFile, Fault::kNone,
       Fault::kOthersWrite, base / "everyones", "everyone may write the folder "},
      {"a sticky folder on the way", base / "sticky" / "roots", 0, Kind::kFile, Fault::kNone, Fault::kNone, {}, ""},
      {"the user's entry in a sticky folder", base / "sticky" / "users", 0, Kind::kFile, Fault::kOwner,
       Fault::kOwner, {}, "the file "},
      {"a sticky folder named itself", base / "sticky", 0, Kind::kFolder, Fault::kOthersWrite, Fault::kOthersWrite,
       {}, "everyone may write the folder "},
      {"a link on the way", base / "link" / "file", 0, Kind::kFile, Fault::kNone, Fault::kLink, base / "link",
       "the link "},
      {"not there", base / "roots" / "none", 0, Kind::kFile, Fault::kCannotLookAt, Fault::kCannotLookAt, {},
       "cannot open it: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Answer walked = JudgePath(c.path.c_str(), c.user, c.kind);
    EXPECT_EQ(walked.fault, c.path_fault);
    const std::string why = WhyNot(walked, c.path.string(), c.kind);
    EXPECT_EQ(why.empty(), c.path_fault == Fault::kNone) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    const stdfs::path blamed = c.blamed.empty() ? c.path : c.blamed;
    if (c.path_fault != Fault::kNone) {
      EXPECT_EQ(c.path.string().substr(0, walked.upto), blamed.string());
      EXPECT_EQ(walked.last, c.blamed.empty());
      if (c.path_fault != Fault::kCannotLookAt && c.path_fault != Fault::kWrongKind) {
        EXPECT_NE(why.find(blamed.string()), std::string::npos) << why;
      }
    }

    const int folder_fd = ::open(c.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
    EXPECT_EQ(JudgeAt(folder_fd, c.path.filename().c_str(), c.user, c.kind).fault, c.entry) << "JudgeAt";
    const int fd = ::openat(folder_fd, c.path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (c.entry == Fault::kCannotLookAt) {
      EXPECT_LT(fd, 0);
    } else {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(JudgeOpen(fd, c.user, c.kind).fault, c.entry) << "JudgeOpen";
      ::close(fd);
    }
    ::close(folder_fd);
  }
}

// A descriptor opened for reading reads its ACL itself (not through
// /proc/self/fd), with the same answer.
TEST(WhoMayChange, AnOpenFileWithAnAclIsNotAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot places;
  const stdfs::path file = places.path() / "listed";
  testing_support::WriteHostFile(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(JudgeOpen(fd, 0, Kind::kLockFile));
  ASSERT_TRUE(testing_support::SetAcl(file, kAccessAcl, testing_support::AclWith(testing_support::kAclUser, kUser, 4, 4)));
  EXPECT_EQ(JudgeOpen(fd, 0, Kind::kLockFile).fault, Fault::kAccessList);
  // The ACL's mask stands in the mode's group bits: a lock others may open.
  EXPECT_TRUE(RemoveAcls(fd));
  EXPECT_EQ(JudgeOpen(fd, 0, Kind::kLockFile).fault, Fault::kOthersOpen);
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  EXPECT_TRUE(JudgeOpen(fd, 0, Kind::kLockFile));
  ::close(fd);
}

// Names the walk cannot judge as names.
TEST(WhoMayChange, OddNamesAreRefusedAsNames) {
  const struct {
    const char* path;
    Fault fault;
    const char* says;
  } kCases[] = {
      {"relative/name", Fault::kNotAbsolute, "not an absolute path"},
      {"/usr/../etc/passwd", Fault::kDotName, "`..`"},
      {"/usr/./bin", Fault::kDotName, "`.`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const Answer answer = JudgePath(c.path, 0, Kind::kFile);
    EXPECT_EQ(answer.fault, c.fault);
    EXPECT_NE(WhyNot(answer, c.path, Kind::kFile).find(c.says), std::string::npos);
  }
  EXPECT_EQ(JudgePath(std::string(PATH_MAX, '/').c_str(), 0, Kind::kFile).fault, Fault::kTooLong);
  EXPECT_EQ(JudgePath(nullptr, 0, Kind::kFile).fault, Fault::kNotAbsolute);
}

}  // namespace
}  // namespace platform::access
