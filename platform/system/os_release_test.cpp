/*
 * Checks the name parser on literal texts, then the two readers on a fake host tree that gains its
 * files step by step.
 */
#include "platform/system/os_release.h"

#include <gtest/gtest.h>

#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

TEST(OsRelease, PrettyName) {
  // Besides the fallbacks, the rows cover a CRLF line end, escaped quotes inside a quoted value, a
  // commented-out key and an empty value.
  struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"NAME=Fedora\nVERSION=\"39 (Workstation Edition)\"\n", "Fedora 39 (Workstation Edition)"},
      {"NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"say \\\"hi\\\"\"\r\n", "say \"hi\""},
      {"# PRETTY_NAME=commented\nID=x\n", std::nullopt},
      {"PRETTY_NAME=\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::os::PrettyNameOf(c.text), c.want);
  }
}

TEST(OsRelease, FilesOfTheHostTree) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  // No file has been written yet, so both fallbacks show.
  EXPECT_EQ(platform::os::DistributionName(), "Linux");
  EXPECT_EQ(platform::os::KernelRelease(), "");
  tree.Write("/usr/lib/os-release", "PRETTY_NAME=\"Vendor tree\"\n");
  EXPECT_EQ(platform::os::DistributionName(), "Vendor tree");
  // Both files now exist, and the one in /etc has to win over the vendor's.
  tree.Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  tree.Write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(platform::os::DistributionName(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(platform::os::KernelRelease(), "6.1.0-18-amd64");
}

}  // namespace
