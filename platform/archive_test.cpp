// 7z extraction: archives written by libarchive in the test, unpacked into a
// folder; refused entries leave nothing outside it.
#include "platform/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/archive_fixture.h"
#include "testing/scoped_root.h"

namespace {

namespace fs = std::filesystem;
using platform::archive::Extract7z;
using testing_support::ArchiveEntry;
using testing_support::FileEntry;
using testing_support::ReadHostFile;
using testing_support::Write7z;

constexpr uint64_t kNoBound = ~0ull;

ArchiveEntry Entry(ArchiveEntry::Kind kind, std::string name, std::string link = {}, int mode = 0644) {
  ArchiveEntry e;
  e.kind = kind;
  e.name = std::move(name);
  e.link = std::move(link);
  e.mode = mode;
  return e;
}

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path Archive(const std::vector<ArchiveEntry>& entries, bool store = false) {
    const fs::path path = root_.path() / "in.7z";
    EXPECT_TRUE(Write7z(path, entries, store));
    return path;
  }
  // The destination sits two folders down, so "../" and "../../" land in
  // folders the test can look at.
  fs::path Dest() const { return root_.path() / "outer" / "inner" / "staging"; }

  testing_support::ScopedRoot root_;
};

TEST_F(ArchiveTest, UnpacksFilesFoldersLinksAndModes) {
  const std::string big(3u << 20, 'x');  // several LZMA2 chunks
  const fs::path archive = Archive({
      FileEntry("Setup.exe", "#!/bin/sh\n", 0755), Entry(ArchiveEntry::Kind::kDirectory, "resources", {}, 0755),
      FileEntry("resources/icon/apk.ico", "icon"), FileEntry("data/big.bin", big), FileEntry("data/empty.txt", ""),
      Entry(ArchiveEntry::Kind::kSymlink, "data/link", "../Setup.exe"),
      FileEntry("tool", "t", 04755),  // set-uid is never written
  });
  const auto result = Extract7z(archive, Dest(), kNoBound);
  ASSERT_TRUE(result.ok()) << result.code << " " << result.message;
  EXPECT_EQ(ReadHostFile(Dest() / "resources/icon/apk.ico"), "icon");
  EXPECT_EQ(ReadHostFile(Dest() / "data/big.bin"), big);
  EXPECT_TRUE(fs::is_regular_file(Dest() / "data/empty.txt"));
  EXPECT_EQ(fs::read_symlink(Dest() / "data/link"), "../Setup.exe");
  struct stat st {};
  ASSERT_EQ(::stat((Dest() / "Setup.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((Dest() / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST_F(ArchiveTest, StoredArchiveUnpacksToo) {
  const auto result = Extract7z(Archive({FileEntry("a.txt", "plain")}, true), Dest(), kNoBound);
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(ReadHostFile(Dest() / "a.txt"), "plain");
}

TEST_F(ArchiveTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
  };
  const std::string outside = (root_.path() / "outer" / "escaped").string();
  const std::vector<Case> cases = {
      {"dot-dot", {FileEntry("ok.txt", "1"), FileEntry("../escaped", "x")}},
      {"deep dot-dot", {FileEntry("a/../../escaped", "x")}},
      {"backslash dot-dot", {FileEntry("..\\escaped", "x")}},
      {"absolute", {FileEntry(outside, "x")}},
      {"drive", {FileEntry("C:/escaped", "x")}},
      {"absolute link", {Entry(ArchiveEntry::Kind::kSymlink, "l", outside)}},
      {"climbing link", {Entry(ArchiveEntry::Kind::kSymlink, "sub/l", "../../escaped")}},
      {"link then write through it", {Entry(ArchiveEntry::Kind::kSymlink, "l", ".."), FileEntry("l/escaped", "x")}},
      {"character device", {Entry(ArchiveEntry::Kind::kCharDevice, "null")}},
      {"fifo", {Entry(ArchiveEntry::Kind::kFifo, "pipe")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_.path() / "outer");
    const auto result = Extract7z(Archive(c.entries), Dest(), kNoBound);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.message.empty());
    // Nothing beside or above the staging folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path() / "outer" / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path() / "outer" / "inner" / "escaped")));
    for (const auto& item : fs::recursive_directory_iterator(root_.path() / "outer")) {
      if (item.path() == root_.path() / "outer" / "inner") continue;  // the staging folder's parent
      const auto rel = item.path().lexically_relative(Dest());
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << item.path() << " is outside the destination";
    }
    EXPECT_FALSE(fs::exists(Dest() / "null"));
  }
}

TEST_F(ArchiveTest, UnpackedSizeIsBounded) {
  const fs::path archive = Archive({FileEntry("a.bin", std::string(4096, 'a')), FileEntry("b.bin", "bb")});
  EXPECT_EQ(Extract7z(archive, Dest(), 4096).code, platform::archive::kSizeLimit);
  EXPECT_TRUE(Extract7z(archive, root_.path() / "second", 4098).ok());
}

TEST_F(ArchiveTest, MissingOrDamagedArchiveFailsWithCodeAndMessage) {
  const auto missing = Extract7z(root_.path() / "none.7z", Dest(), kNoBound);
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.message.find("none.7z"), std::string::npos) << missing.message;

  const fs::path archive = Archive({FileEntry("a.bin", std::string(100000, 'q'))});
  std::string bytes = ReadHostFile(archive);
  bytes.resize(bytes.size() / 2);  // the header at the end is gone
  testing_support::WriteHostFile(archive, bytes);
  const auto damaged = Extract7z(archive, Dest(), kNoBound);
  EXPECT_NE(damaged.code, 0);
  EXPECT_FALSE(damaged.message.empty());
}

TEST(ArchiveEntryNames, SafePathsAndLinks) {
  using platform::archive::LinkStaysInside;
  using platform::archive::SafeEntryPath;
  EXPECT_EQ(SafeEntryPath("a/./b//c"), "a/b/c");
  EXPECT_EQ(SafeEntryPath("a\\b"), "a/b");
  EXPECT_EQ(SafeEntryPath("..data/x..y"), "..data/x..y");  // ".." only as a whole part
  for (const char* bad : {"", ".", "/etc/passwd", "../x", "a/../../x", "a/..", "C:x", "\\\\server\\share"}) {
    EXPECT_FALSE(SafeEntryPath(bad)) << bad;
  }
  EXPECT_TRUE(LinkStaysInside("a/b/l", "../c"));
  EXPECT_TRUE(LinkStaysInside("a/l", "../c"));
  EXPECT_FALSE(LinkStaysInside("l", "../c"));
  EXPECT_FALSE(LinkStaysInside("a/l", "/etc"));
  EXPECT_FALSE(LinkStaysInside("a/l", "b/../../../c"));
}

}  // namespace
