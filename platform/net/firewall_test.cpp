#include "platform/net/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/machine/root_dir.h"
#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace platform::firewall {
namespace {

using testing_support::Odd;

// What the path held, kept beside it under a ".corrupt-" name.
bool KeptBeside(const std::filesystem::path& file) {
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) return true;
  }
  return false;
}

// The store and its lock file are the layer's own: whatever stands at their
// paths other than a regular file never holds a call and never breaks the
// store for good. It is set aside and the store begun afresh.
TEST(FirewallStore, AnOddStoreOrLockFileIsSetAsideAndTheStoreBegunAfresh) {
  for (const char* file : {"rules.json", "rules.lock"}) {
    for (const Odd kind : testing_support::kNoFileKinds) {
      SCOPED_TRACE(std::string(file) + " as a " + testing_support::Name(kind));
      testing_support::ScopedRoot root;
      const auto at = root::RootDir() / "firewall" / file;
      testing_support::Make(kind, at);
      const bool opened = testing_support::WithoutHanging(at, [] { return Rules::Open().has_value(); });
      ASSERT_TRUE(opened);
      auto rules = Rules::Open();
      ASSERT_TRUE(rules);
      RuleData rule;
      rule.name = u"Engine";
      rule.enabled = true;
      ASSERT_TRUE(rules->Add(rule));
      const auto list = rules->List();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].name, u"Engine");
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
      EXPECT_TRUE(KeptBeside(at));
    }
  }
}

// A write goes through a temporary file beside the store. What someone
// put at the names such a file may have (a FIFO would hold the writer, and
// the store's lock with it, for good) is never opened: the write is done
// and each entry stays as it was. A regular temporary that a killed write
// left, which no writer holds, is removed by the next write.
TEST(FirewallStore, WhatStandsAtATemporarysNameHoldsNoWriteAndALeftoverGoes) {
  for (const Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::ScopedRoot root;
    auto rules = Rules::Open();
    ASSERT_TRUE(rules);
    const auto dir = root::RootDir() / "firewall";
    const std::filesystem::path planted[] = {dir / ("rules.json.tmp-" + std::to_string(::getpid())),
                                             dir / "rules.json.tmp1234"};
    for (const auto& at : planted) testing_support::Make(kind, at);
    const auto leftover = dir / "rules.json.tmp5678";
    testing_support::WriteHostFile(leftover, "{\"rules\": [");
    RuleData rule;
    rule.name = u"Engine";
    rule.enabled = true;
    const bool added = testing_support::WithoutHanging(planted[0], [&] { return rules->Add(rule); });
    ASSERT_TRUE(added);
    const auto list = rules->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, u"Engine");
    for (const auto& at : planted) {
      const auto status = std::filesystem::symlink_status(at);
      EXPECT_TRUE(std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) << at;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));
  }
}

}  // namespace
}  // namespace platform::firewall
