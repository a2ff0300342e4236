// 7z extraction: archives written by libarchive in the test, unpacked into a
// folder; refused entries leave nothing outside it.
#include "platform/archive.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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

// A chain c1 -> c2 -> ... -> c<n> whose last link goes `ups` times down
// through "d" (a link to the folder itself) and as many times up, then to
// `name`: every link's text alone stays inside, while the chain climbs `ups`
// folders above the destination.
std::vector<ArchiveEntry> LinkChain(int n, int ups, const std::string& name) {
  std::vector<ArchiveEntry> entries{Entry(ArchiveEntry::Kind::kSymlink, "d", ".")};
  std::string last;
  for (int i = 0; i < ups; ++i) last += "d/";
  for (int i = 0; i < ups; ++i) last += "../";
  entries.push_back(Entry(ArchiveEntry::Kind::kSymlink, "c" + std::to_string(n), last + name));
  for (int i = n - 1; i >= 1; --i) {
    entries.push_back(Entry(ArchiveEntry::Kind::kSymlink, "c" + std::to_string(i), "c" + std::to_string(i + 1)));
  }
  return entries;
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
      // Each link's own text stays inside; followed one after the other
      // they climb out of the folder.
      {"link through a link",
       {Entry(ArchiveEntry::Kind::kSymlink, "a", "."), Entry(ArchiveEntry::Kind::kSymlink, "b", "a/a/../escaped")}},
      {"chain of thirteen links", LinkChain(13, 2, "escaped")},
      {"chain, then write through it",
       [] {
         auto entries = LinkChain(13, 1, "");
         entries.push_back(FileEntry("c1/escaped", "x"));
         return entries;
       }()},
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
    // No link that leads out stays behind in the destination.
    if (fs::exists(Dest())) {
      for (const auto& item : fs::recursive_directory_iterator(Dest())) {
        if (!item.is_symlink()) continue;
        std::error_code ec;
        const auto rel = fs::weakly_canonical(item.path(), ec).lexically_relative(fs::canonical(Dest()));
        EXPECT_FALSE(ec || rel.empty() || *rel.begin() == "..") << item.path() << " leads out";
      }
    }
  }
}

TEST_F(ArchiveTest, UnpackedSizeIsBounded) {
  const fs::path archive = Archive({FileEntry("a.bin", std::string(4096, 'a')), FileEntry("b.bin", "bb")});
  EXPECT_EQ(Extract7z(archive, Dest(), 4096).code, platform::archive::kSizeLimit);
  EXPECT_TRUE(Extract7z(archive, root_.path() / "second", 4098).ok());
}

// A full disk: the disk writer reports the failed writes as warnings, and
// the extraction must fail on them, not leave a short file behind.
TEST_F(ArchiveTest, AFullDiskFailsTheExtraction) {
  const fs::path small = root_.path() / "small";
  fs::create_directories(small);
  // A file system of its own, in a mount namespace of this process only.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "needs the right to mount a file system (root)";
  }
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
  } cases[] = {
      {"one file larger than the disk", {FileEntry("big.bin", std::string(3u << 20, 'z'))}},
      {"the disk fills at the second file",
       {FileEntry("a.bin", std::string(700u << 10, 'a')), FileEntry("b.bin", std::string(700u << 10, 'b'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path archive = Archive(c.entries);
    const auto result = Extract7z(archive, small / "staging", kNoBound);
    EXPECT_FALSE(result.ok()) << "a short file was taken as unpacked";
    EXPECT_FALSE(result.message.empty());
    fs::remove_all(small / "staging");
  }
  ::umount2(small.c_str(), MNT_DETACH);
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
