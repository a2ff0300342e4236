#include "platform/access/who_may_change.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/posix_acl.h"
#include "testing/scoped_root.h"
#include "testing/who_may_change_cases.h"

namespace platform::access {
namespace {

namespace stdfs = std::filesystem;
using Fault = Answer::Fault;

constexpr uid_t kUser = testing_support::kJudgedUser;

Kind KindNamed(const std::string& name) {
  if (name == "folder") return Kind::kFolder;
  if (name == "sole_file") return Kind::kSoleFile;
  if (name == "lock_file") return Kind::kLockFile;
  return Kind::kFile;
}

std::string FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kNotAbsolute:
      return "not_absolute";
    case Fault::kDotName:
      return "dot_name";
    case Fault::kTooLong:
      return "too_long";
    case Fault::kCannotLookAt:
      return "cannot_look_at";
    case Fault::kWrongKind:
      return "wrong_kind";
    case Fault::kLink:
      return "link";
    case Fault::kOwner:
      return "owner";
    case Fault::kGroupWrites:
      return "group_writes";
    case Fault::kOthersWrite:
      return "others_write";
    case Fault::kAccessList:
      return "access_list";
    case Fault::kManyNames:
      return "many_names";
    case Fault::kOthersOpen:
      return "others_open";
  }
  return "?";
}

// The judgement's cases (testing/who_may_change_cases.h, the table the
// reporting SDK's copy answers too), each judged three ways: by its path
// from / down (JudgePath), by its name in its folder (JudgeAt) and open
// (JudgeOpen, on an O_PATH descriptor that does not follow a link). `entry`
// is what the entry itself answers (JudgeAt, JudgeOpen); `path_fault` what
// the walk answers, which also judges the folders on the way, and `blamed`
// the entry the walk names.
TEST(WhoMayChange, OneJudgementOfEveryCase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot places;
  for (const auto& c : testing_support::MakeWhoMayChangeCases(places.path())) {
    SCOPED_TRACE(c.name);
    const Kind kind = KindNamed(c.kind);
    const Answer walked = JudgePath(c.path.c_str(), c.user, kind);
    EXPECT_EQ(FaultName(walked.fault), c.path_fault);
    const std::string why = WhyNot(walked, c.path.string(), kind);
    EXPECT_EQ(why.empty(), c.path_fault == "none") << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    const stdfs::path blamed = c.blamed.empty() ? c.path : c.blamed;
    if (c.path_fault != "none") {
      EXPECT_EQ(c.path.string().substr(0, walked.upto), blamed.string());
      EXPECT_EQ(walked.last, c.blamed.empty());
      if (c.path_fault != "cannot_look_at" && c.path_fault != "wrong_kind") {
        EXPECT_NE(why.find(blamed.string()), std::string::npos) << why;
      }
    }

    const int folder_fd = ::open(c.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
    EXPECT_EQ(FaultName(JudgeAt(folder_fd, c.path.filename().c_str(), c.user, kind).fault), c.entry) << "JudgeAt";
    const int fd = ::openat(folder_fd, c.path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (c.entry == "cannot_look_at") {
      EXPECT_LT(fd, 0);
    } else {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(FaultName(JudgeOpen(fd, c.user, kind).fault), c.entry) << "JudgeOpen";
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
  ASSERT_TRUE(
      testing_support::SetAcl(file, kAccessAcl, testing_support::AclWith(testing_support::kAclUser, kUser, 6, 6)));
  EXPECT_EQ(JudgeOpen(fd, 0, Kind::kLockFile).fault, Fault::kAccessList);
  // The ACL's mask stands in the mode's group bits: a lock its group may
  // write, and with only read for the group, one others may open.
  EXPECT_TRUE(RemoveAcls(fd));
  EXPECT_EQ(JudgeOpen(fd, 0, Kind::kLockFile).fault, Fault::kGroupWrites);
  ASSERT_EQ(::fchmod(fd, 0640), 0);
  EXPECT_EQ(JudgeOpen(fd, 0, Kind::kLockFile).fault, Fault::kOthersOpen);
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  EXPECT_TRUE(JudgeOpen(fd, 0, Kind::kLockFile));
  ::close(fd);
}

// A folder judged and then changed (an ACL given and taken, its mode
// widened and given back) is judged by what it is at each judgement, by
// its path, its name and open: nothing kept of an earlier judgement hides a
// change, nor keeps a folder refused once it is mended.
TEST(WhoMayChange, AFolderChangedAfterItsJudgementIsJudgedAgain) {
  testing_support::ScopedRoot places;
  const stdfs::path folder = places.path() / "judged";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const uid_t user = ::geteuid();
  const auto faults = [&] {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string open = fd >= 0 ? FaultName(JudgeOpen(fd, user, Kind::kFolder).fault) : "unopened";
    if (fd >= 0) ::close(fd);
    return FaultName(JudgePath(folder.c_str(), user, Kind::kFolder).fault) + " " +
           FaultName(JudgeAt(AT_FDCWD, folder.c_str(), user, Kind::kFolder).fault) + " " + open;
  };
  const auto another = testing_support::AclWith(testing_support::kAclUser, user + 1, 7, 7);
  const struct {
    const char* change;
    std::function<bool()> make;
    const char* fault;
  } kSteps[] = {
      {"as made", [] { return true; }, "none"},
      {"another user in its default ACL", [&] { return bool(testing_support::SetAcl(folder, kDefaultAcl, another)); },
       "access_list"},
      {"the default ACL taken", [&] { return ::removexattr(folder.c_str(), kDefaultAcl) == 0; }, "none"},
      {"group write", [&] { return ::chmod(folder.c_str(), 0775) == 0; }, "group_writes"},
      {"its mode given back", [&] { return ::chmod(folder.c_str(), 0755) == 0; }, "none"},
      {"another user in its access ACL", [&] { return bool(testing_support::SetAcl(folder, kAccessAcl, another)); },
       "access_list"},
      {"its ACLs taken",
       [&] {
         const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const bool removed = fd >= 0 && RemoveAcls(fd) && ::fchmod(fd, 0755) == 0;
         if (fd >= 0) ::close(fd);
         return removed;
       },
       "none"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(step.make());
    // Judged twice: once as the change left it, once more as kept.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(faults(), std::string(step.fault) + " " + step.fault + " " + step.fault);
    }
  }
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
