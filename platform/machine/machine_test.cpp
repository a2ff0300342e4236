#include "platform/machine/machine.h"

#include <gtest/gtest.h>

#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace platform::machine {
namespace {

// The machine file is only read: what stands at its path other than a file
// (a FIFO nobody writes to above all) never holds the reader and reads as no
// facts.
TEST(MachineFacts, WhatIsNoFileReadsAsNoFactsWithoutBlocking) {
  using testing_support::Odd;
  for (const Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::ScopedRoot root;
    const auto at = root.path() / "machine.json";
    std::filesystem::remove(at);
    testing_support::Make(kind, at);
    Reload();
    const auto facts = testing_support::WithoutHanging(at, [] { return Facts(); });
    EXPECT_EQ(facts, nlohmann::json::object());
  }
}

TEST(MachineFacts, ARegularFileOrALinkToOneIsRead) {
  testing_support::ScopedRoot root;
  root.WriteMachineJson({{"os", "test"}});
  EXPECT_EQ(Facts().value("os", ""), "test");
  const auto at = root.path() / "machine.json";
  std::filesystem::rename(at, root.path() / "kept.json");
  std::filesystem::create_symlink(root.path() / "kept.json", at);
  Reload();
  EXPECT_EQ(Facts().value("os", ""), "test");
}

}  // namespace
}  // namespace platform::machine
