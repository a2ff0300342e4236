// The SDK's copy of the judgement of who may change an entry gives the
// installer's answers: the same table of cases (testing/who_may_change_cases.h)
// as the layer's test, judged by the walk from / down.
#include "farsel_sdk/src/report/utils/who_may_change.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/scoped_root.h"
#include "testing/who_may_change_cases.h"

namespace utils {
namespace {

// The strings must match the fault names used in the shared table, which is compared as text. The
// switch has no default, so "?" is reached only by a value outside the enumerators.
std::string FaultName(ChangeFault fault) {
  switch (fault) {
    case ChangeFault::kNone:
      return "none";
    case ChangeFault::kNotAbsolute:
      return "not_absolute";
    case ChangeFault::kDotName:
      return "dot_name";
    case ChangeFault::kTooLong:
      return "too_long";
    case ChangeFault::kCannotLookAt:
      return "cannot_look_at";
    case ChangeFault::kWrongKind:
      return "wrong_kind";
    case ChangeFault::kLink:
      return "link";
    case ChangeFault::kOwner:
      return "owner";
    case ChangeFault::kGroupWrites:
      return "group_writes";
    case ChangeFault::kOthersWrite:
      return "others_write";
    case ChangeFault::kAccessList:
      return "access_list";
    case ChangeFault::kManyNames:
      return "many_names";
    case ChangeFault::kOthersOpen:
      return "others_open";
  }
  return "?";
}

// A kind not listed here, including a misspelt one, is judged as a plain file.
EntryKind KindNamed(const std::string& name) {
  if (name == "folder") return EntryKind::kFolder;
  if (name == "sole_file") return EntryKind::kSoleFile;
  if (name == "lock_file") return EntryKind::kLockFile;
  return EntryKind::kFile;
}

TEST(SdkWhoMayChange, TheInstallersAnswersForEveryCase) {
  // Skipped rather than failed for an ordinary user, which also leaves out the two path checks at
  // the end.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot places;
  for (const auto& c : testing_support::MakeWhoMayChangeCases(places.path())) {
    SCOPED_TRACE(c.name);
    size_t upto = 0;
    EXPECT_EQ(FaultName(WhoElseMayChange(c.path.c_str(), c.user, KindNamed(c.kind), &upto)), c.path_fault);
    // The reported length must cut the path exactly at the entry at fault; an empty `blamed`
    // stands for the whole path. With no fault there is no entry to compare.
    if (c.path_fault != "none") {
      EXPECT_EQ(c.path.string().substr(0, upto), (c.blamed.empty() ? c.path : c.blamed).string());
    }
  }
  EXPECT_EQ(WhoElseMayChange("relative", 0, EntryKind::kFile), ChangeFault::kNotAbsolute);
  // Dot names are refused by a scan of the whole path before anything is opened, so the answer
  // does not depend on who owns /usr.
  EXPECT_EQ(WhoElseMayChange("/usr/../etc/passwd", 0, EntryKind::kFile), ChangeFault::kDotName);
}

}  // namespace
}  // namespace utils
