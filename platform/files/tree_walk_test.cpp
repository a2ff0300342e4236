/*
 * Checks the tree walk against real files and links below drive C:. The fixture builds a tree with
 * a file at the top, one two folders down, and two links that lead to a folder beside the tree.
 * Visit runs a walk and records what it saw by path, so the tests compare whole results and the
 * listing order doesn't matter. The last test calls Walk directly, because it has to change the
 * tree in the middle of a visit.
 */
#include "platform/files/tree_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"
#include "testing/scoped_root.h"

namespace {

using platform::tree_walk::Walk;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

class TreeWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    tree_ = *platform::fs::ToHostPath(u"C:\\tree");
    outside_ = *platform::fs::ToHostPath(u"C:\\outside");
    std::filesystem::create_directories(tree_ / "sub" / "deeper");
    std::filesystem::create_directories(outside_);
    WriteHostFile(tree_ / "top.log", "top");
    WriteHostFile(tree_ / "sub" / "deeper" / "inner.log", "inner");
    WriteHostFile(outside_ / "secret.log", "secret");
    std::filesystem::create_symlink(outside_ / "secret.log", tree_ / "sub" / "file-link.log");
    std::filesystem::create_symlink(outside_, tree_ / "dir-link");
  }
  // Visited paths, and the content of each regular file opened through the walk.
  std::map<std::u16string, std::string> Visit(std::u16string_view root, bool recursive, bool* ok = nullptr) {
    std::map<std::u16string, std::string> seen;
    const bool result = Walk(root, recursive, [&](const platform::tree_walk::Entry& e) {
      // A link sets neither flag and so shows up as "<other>"; following one would show "<dir>" or
      // the text "secret" instead.
      std::string content = e.directory ? "<dir>" : e.regular ? "" : "<other>";
      if (e.regular) {
        const int fd = platform::tree_walk::OpenForReading(e);
        char buf[64];
        const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
        if (fd >= 0) ::close(fd);
        // A failed open or read gets its own mark, so it can't pass for an empty file.
        content = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "<unreadable>";
      }
      seen[e.path] = content;
      return true;
    });
    if (ok) *ok = result;
    return seen;
  }
  ScopedRoot root_;
  std::filesystem::path tree_, outside_;
};

TEST_F(TreeWalk, VisitsEveryLevelAndNeverFollowsALink) {
  bool ok = false;
  // The trailing separator is deliberate input: the expected paths hold only single separators, so
  // the walk has to trim the root before joining.
  const auto seen = Visit(u"C:\\tree\\", true, &ok);
  EXPECT_TRUE(ok);
  const std::map<std::u16string, std::string> expected = {
      {u"C:\\tree\\top.log", "top"},
      {u"C:\\tree\\sub", "<dir>"},
      {u"C:\\tree\\sub\\deeper", "<dir>"},
      {u"C:\\tree\\sub\\deeper\\inner.log", "inner"},
      {u"C:\\tree\\sub\\file-link.log", "<other>"},
      {u"C:\\tree\\dir-link", "<other>"},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(TreeWalk, FlatListingAndRefusedRoots) {
  const auto flat = Visit(u"C:\\tree", false);
  // The three are top.log, sub and dir-link: links count as entries, and nothing below sub does.
  EXPECT_EQ(flat.size(), 3u);
  EXPECT_TRUE(flat.count(u"C:\\tree\\sub"));
  // Starts as true, so the first false below has to come from Walk's result.
  bool ok = true;
  EXPECT_TRUE(Visit(u"C:\\tree\\dir-link", true, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Visit(u"C:\\tree\\top.log", true, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Visit(u"C:\\missing", true, &ok).empty());
  EXPECT_FALSE(ok);
}

TEST_F(TreeWalk, AFileSwappedForALinkAfterTheListingIsNotOpened) {
  bool opened_secret = false;
  Walk(u"C:\\tree", false, [&](const platform::tree_walk::Entry& e) {
    if (e.name != u"top.log") return true;
    // The swap happens inside the visit, when the entry is already marked as a regular file. Only
    // the checks made by the open itself can still refuse the link.
    std::filesystem::remove(tree_ / "top.log");
    std::filesystem::create_symlink(outside_ / "secret.log", tree_ / "top.log");
    const int fd = platform::tree_walk::OpenForReading(e);
    opened_secret = fd >= 0;
    if (fd >= 0) ::close(fd);
    return false;
  });
  EXPECT_FALSE(opened_secret);
}

}  // namespace
