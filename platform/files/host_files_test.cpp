#include "platform/files/host_files.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace platform::host {
namespace {

// A host file is read whole up to the limit, across the reader's internal
// chunks, and cut at the limit when it is larger.
TEST(HostFilesTest, ReadFileStopsAtTheLimit) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
  tree.Write("/proc/big", big);
  tree.Write("/proc/empty", "");
  struct Case {
    const char* path;
    size_t limit;
    std::string want;
  } cases[] = {
      {"/proc/big", 1 << 20, big},
      {"/proc/big", big.size(), big},
      {"/proc/big", 16384, big.substr(0, 16384)},
      {"/proc/big", 16385, big.substr(0, 16385)},
      {"/proc/big", 7, big.substr(0, 7)},
      {"/proc/big", 0, ""},
      {"/proc/empty", 4096, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    const auto text = ReadFile(c.path, c.limit);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_EQ(ReadFile("/proc/missing"), std::nullopt);
  EXPECT_EQ(ReadLine("/proc/big").value_or("").size(), 4096u);
}

}  // namespace
}  // namespace platform::host
