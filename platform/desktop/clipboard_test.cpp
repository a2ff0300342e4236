#include "platform/desktop/clipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/scoped_root.h"

namespace platform::clipboard {
namespace {

// Run as root: the clipboard's xclip is the system's, never one that a PATH
// of the login user's finds first, which would run the user's program as
// root.
TEST(ClipboardTest, AsRootRunsTheSystemsXclip) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot root;
  const std::filesystem::path planted = root.path() / "bin" / "xclip";
  const std::filesystem::path record = root.path() / "planted_xclip_ran";
  testing_support::WriteHostFile(planted, "#!/bin/sh\ntouch '" + record.string() + "'\necho planted\n");
  std::filesystem::permissions(planted, std::filesystem::perms(0755));
  ::setenv("PATH", (planted.parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  // No X server answers there: the system's xclip fails at once.
  ::setenv("DISPLAY", ":65000", 1);
  EXPECT_EQ(ReadText(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace platform::clipboard
