// 7z extraction: archives written by libarchive in the test, unpacked into a
// folder; refused entries leave nothing outside it.
#include "platform/files/archive.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>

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

// Each link is judged by where the kernel takes it, part by part: a ".."
// climbs from where a link before it led, and a ".." after a part that does
// not exist (or is no folder) cannot be proven to stay inside, since it
// climbs from whatever comes to stand there later.
TEST_F(ArchiveTest, LinksAreJudgedByHowTheKernelResolvesThem) {
  using K = ArchiveEntry::Kind;
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    std::vector<const char*> kept;  // links that stay; the others are removed
    bool ok;
  };
  const std::vector<Case> cases = {
      {"down into a folder, into a missing one, up from a folder",
       {Entry(K::kDirectory, "sub", {}, 0755), FileEntry("sub/f", "f"), Entry(K::kSymlink, "a", "sub/f"),
        Entry(K::kSymlink, "b", "missing/deeper"), Entry(K::kSymlink, "c", "sub/../sub/./f"),
        Entry(K::kSymlink, "sub/up", "..")},
       {"a", "b", "c", "sub/up"},
       true},
      {"through a link to the folder itself, down",
       {Entry(K::kSymlink, "d", "."), Entry(K::kSymlink, "e", "d/d/sub")},
       {"d", "e"},
       true},
      {"up after a missing folder", {Entry(K::kSymlink, "u", "x/..")}, {}, false},
      // d dangles until a folder x appears; then c climbs out through it.
      {"through a missing folder, then a link",
       {Entry(K::kSymlink, "d", "x/../."), Entry(K::kSymlink, "c", "d/d/..")},
       {},
       false},
      {"up after a file", {FileEntry("f", "f"), Entry(K::kSymlink, "u", "f/../g")}, {}, false},
      {"up after a link to the folder", {Entry(K::kSymlink, "d", "."), Entry(K::kSymlink, "u", "d/..")}, {"d"}, false},
      {"a loop", {Entry(K::kSymlink, "p", "q"), Entry(K::kSymlink, "q", "p")}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_.path() / "outer");
    const auto result = Extract7z(Archive(c.entries), Dest(), kNoBound);
    EXPECT_EQ(result.code, c.ok ? 0 : platform::archive::kRefusedEntry) << result.message;
    for (const ArchiveEntry& e : c.entries) {
      if (e.kind != K::kSymlink) continue;
      const bool kept = std::find(c.kept.begin(), c.kept.end(), e.name) != c.kept.end();
      EXPECT_EQ(fs::is_symlink(Dest() / e.name), kept) << e.name;
    }
  }
}

// Runs `body` in a child process as a normal user: as it is, or as the user
// nobody (uid and gid 65534, no other groups) when this is root. Its return
// value, or -1 when the child did not end well.
int AsNormalUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(99);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives everything below `top` to the user nobody, when this is root.
void GiveToNormalUser(const fs::path& top) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(item.path().c_str(), 65534, 65534), 0) << item.path();
  }
}

// The installer runs as a normal user, for whom a folder without search
// permission hides what is in it (root is not affected). A link there is
// still checked, and a folder that cannot be looked into fails the
// extraction instead of being taken for empty.
TEST_F(ArchiveTest, AFolderWithoutSearchPermissionHidesNoLink) {
  using K = ArchiveEntry::Kind;
  // d is the folder itself; s/l climbs from s to the folder, through d and
  // one folder up: out of the folder.
  const auto hidden = [](int mode) {
    return std::vector<ArchiveEntry>{Entry(K::kDirectory, "s", {}, mode), Entry(K::kSymlink, "d", "."),
                                     Entry(K::kSymlink, "s/l", "../d/..")};
  };
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    // A folder in the destination before unpacking (none when empty), with
    // its mode, holding a link l like s/l; root's when this is root.
    const char* before;
    int before_mode;
    const char* gone;  // the link that must not stay (none when empty)
  } cases[] = {
      {"a listable folder without search permission", hidden(0644), "", 0, "s/l"},
      {"a folder without any permission", hidden(0000), "", 0, "s/l"},
      {"a listable folder made before hides a link", {Entry(K::kSymlink, "d", ".")}, "locked", 0644, ""},
      {"a folder made before, closed to the walk", {FileEntry("f", "f")}, "locked", 0000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_.path() / "outer");
    const fs::path archive = Archive(c.entries);
    fs::create_directories(Dest());
    GiveToNormalUser(root_.path());
    if (*c.before) {
      fs::create_directories(Dest() / c.before);
      fs::create_symlink("../d/..", Dest() / c.before / "l");
      fs::permissions(Dest() / c.before, static_cast<fs::perms>(c.before_mode));
    }
    const int code = AsNormalUser([&] {
      const auto result = Extract7z(archive, Dest(), kNoBound);
      return result.code == platform::archive::kRefusedEntry ? 1 : result.ok() ? 0 : 2;
    });
    if (*c.before) fs::permissions(Dest() / c.before, fs::perms::owner_all);
    EXPECT_EQ(code, 1) << "0: unpacked, 2: failed otherwise";
    if (*c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(Dest() / c.gone))) << "the link that leads out stays";
    }
  }
}

// A file counts its size, and at least a block of the disk, as every entry does.
TEST_F(ArchiveTest, UnpackedSizeIsBounded) {
  using platform::archive::kEntryBytes;
  const fs::path archive = Archive({FileEntry("a.bin", std::string(3 * kEntryBytes, 'a')), FileEntry("b.bin", "bb")});
  EXPECT_EQ(Extract7z(archive, Dest(), 4 * kEntryBytes - 1).code, platform::archive::kSizeLimit);
  EXPECT_TRUE(Extract7z(archive, root_.path() / "second", 4 * kEntryBytes).ok());
}

// Each entry takes a block of the disk at least, a folder or an empty file
// too: a small archive of a hundred thousand empty folders is as large as
// what it makes, and is refused with the size line before any is made.
TEST_F(ArchiveTest, EveryEntryCountsAgainstTheBound) {
  std::vector<ArchiveEntry> folders;
  for (int i = 0; i < 100000; ++i) {
    folders.push_back(Entry(ArchiveEntry::Kind::kDirectory, "d/" + std::to_string(i), {}, 0755));
  }
  const fs::path archive = Archive(folders);
  ASSERT_LT(fs::file_size(archive), 4u << 20);
  constexpr uint64_t kBound = 64u << 20;
  const auto result = Extract7z(archive, Dest(), kBound);
  EXPECT_EQ(result.code, platform::archive::kSizeLimit) << result.message;
  EXPECT_TRUE(result.message.starts_with("unpacked size above the bound of " + std::to_string(kBound) + " bytes at d/"))
      << result.message;
  EXPECT_FALSE(fs::exists(Dest() / "d"));
}

// Every byte counts against the bound, zeros too, while the zeros take no
// room on disk: a disk image of 256 MiB that holds a few bytes unpacks to a
// file of its size that uses what it holds, and does not fit a bound below
// its size, whatever it uses.
TEST_F(ArchiveTest, AMostlyEmptyImageCountsItsSizeAndTakesWhatItHolds) {
  constexpr int64_t kImage = 256 << 20;
  ArchiveEntry image = FileEntry("engine/disk.img", "boot sector");
  image.zeros = kImage - static_cast<int64_t>(image.data.size()) - 4;
  ArchiveEntry tail = FileEntry("engine/tail.bin", "end");
  const fs::path archive = root_.path() / "image.7z";
  ASSERT_TRUE(testing_support::Write7zAs(archive, {image, tail}, "lzma2", 1));

  // Exactly the image and the tail (a block): the bound holds the file's size.
  const int64_t exact = kImage - 4 + static_cast<int64_t>(platform::archive::kEntryBytes);
  const auto result = Extract7z(archive, Dest(), exact);
  ASSERT_TRUE(result.ok()) << result.code << " " << result.message;
  struct stat st {};
  ASSERT_EQ(::stat((Dest() / "engine" / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kImage - 4);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 16 << 20) << "the zeros were written out";
  std::FILE* f = std::fopen((Dest() / "engine" / "disk.img").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[12] = {};
  EXPECT_EQ(std::fread(head, 1, 11, f), 11u);
  std::fclose(f);
  EXPECT_STREQ(head, "boot sector");
  EXPECT_EQ(ReadHostFile(Dest() / "engine" / "tail.bin"), "end");

  fs::remove_all(Dest());
  const auto bounded = Extract7z(archive, Dest(), exact - 1);
  EXPECT_EQ(bounded.code, platform::archive::kSizeLimit);
  EXPECT_EQ(bounded.message,
            "unpacked size above the bound of " + std::to_string(exact - 1) + " bytes at engine/tail.bin");
}

// Zeros become holes only in whole aligned windows of 64 KiB, wherever the
// reader's blocks begin and end; every byte reads back as packed, the file
// is as long as packed (also when it ends in a hole), and a file of little
// data between long runs of zeros takes on disk about what it holds.
TEST_F(ArchiveTest, RunsOfZerosBecomeHolesAndTheBytesReadBack) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* label;
    std::string head;
    int64_t zeros;  // after head
    std::string tail;
    bool sparse;
  } cases[] = {
      {"ends in a hole", "head", 8 * kMiB, "", true},
      {"ends with a whole window of zeros", "head", 8 * kMiB - 4, "", true},
      {"data after the zeros", "boot", 8 * kMiB + 12345, std::string(70000, 'z'), true},
      {"zeros shorter than a window", std::string(100000, 'a'), 65535, std::string(100000, 'b'), false},
      {"no zeros", std::string(300000, 'q'), 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Dest());
    // The zeros of the fixture come after the data: the tail is a file of its own.
    ArchiveEntry file = FileEntry("f.bin", c.head);
    file.zeros = c.zeros;
    std::vector<ArchiveEntry> entries{file};
    if (!c.tail.empty()) entries.push_back(FileEntry("g.bin", c.tail));
    for (const bool store : {false, true}) {
      fs::remove_all(Dest());
      const auto result = Extract7z(Archive(entries, store), Dest(), kNoBound);
      ASSERT_TRUE(result.ok()) << result.message;
      const std::string back = ReadHostFile(Dest() / "f.bin");
      ASSERT_EQ(static_cast<int64_t>(back.size()), static_cast<int64_t>(c.head.size()) + c.zeros);
      EXPECT_EQ(back.substr(0, c.head.size()), c.head);
      EXPECT_EQ(back.find_first_not_of('\0', c.head.size()), std::string::npos);
      if (!c.tail.empty()) {
        EXPECT_EQ(ReadHostFile(Dest() / "g.bin"), c.tail);
      }
      struct stat st {};
      ASSERT_EQ(::stat((Dest() / "f.bin").c_str(), &st), 0);
      if (c.sparse) {
        EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 * kMiB) << "store " << store;
      }
    }
  }
}

// Nothing unpacked may be changed by anyone but the user who unpacked it,
// whatever modes the archive asks for: 7-Zip on Windows writes no Unix
// bits, and the reader then gives files 0666 and folders 0777.
TEST_F(ArchiveTest, NothingUnpackedIsWritableByGroupOrOthers) {
  using K = ArchiveEntry::Kind;
  const std::vector<ArchiveEntry> entries = {
      FileEntry("Setup.exe", "#!/bin/sh\n", 0777),
      FileEntry("fake_setup.json", "{}", 0666),
      Entry(K::kDirectory, "shared", {}, 01777),
      FileEntry("payload/deep/file.bin", "x", 0666),
      FileEntry("tool", "t", 06777),
  };
  // One entry an archive: the writer leaves a header of one entry plain,
  // where the attributes are given their Windows form.
  for (const bool windows : {false, true}) {
    for (const ArchiveEntry& entry : entries) {
      SCOPED_TRACE(std::string(windows ? "made on Windows: " : "modes of the archive: ") + entry.name);
      fs::remove_all(Dest());
      const fs::path archive = Archive({entry});
      if (windows) {
        ASSERT_TRUE(testing_support::AsMadeOnWindows(archive));
      }
      const auto result = Extract7z(archive, Dest(), kNoBound);
      ASSERT_TRUE(result.ok()) << result.message;
      size_t seen = 0;
      for (const auto& item : fs::recursive_directory_iterator(Dest())) {
        struct stat st {};
        ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07022, 0u) << item.path() << " " << std::oct << (st.st_mode & 07777);
        ++seen;
      }
      EXPECT_GE(seen, 1u);
      if (entry.name == "Setup.exe") {
        struct stat st {};
        ASSERT_EQ(::stat((Dest() / "Setup.exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, windows ? 0644u : 0755u);
      }
    }
  }
}

// Every entry's bytes are checked against the archive's own CRC-32 as they
// are written, and a folder's sizes against what it unpacks to: damage at
// the archive's source fails the extraction, naming the entry on one line.
TEST_F(ArchiveTest, DataThatDoNotMatchTheArchiveFailNamingTheEntry) {
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    bool store;
    std::function<bool(const fs::path&)> damage;
    const char* entry;
    const char* why;
  };
  const auto replace = [](std::string from, std::string to) {
    return [from, to](std::string& text) {
      const size_t at = text.find(from);
      if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
      text.replace(at, from.size(), to);
      return true;
    };
  };
  const std::vector<Case> cases = {
      {"a byte flipped in a stored file",
       {FileEntry("ok.txt", "fine"), FileEntry("Nuvarel.exe", "engine!")},
       true,
       [&](const fs::path& archive) {
         std::string bytes = ReadHostFile(archive);
         if (!replace("engine!", "enginX!")(bytes)) return false;
         testing_support::WriteHostFile(archive, bytes);
         return true;
       },
       "Nuvarel.exe",
       "CRC-32"},
      // Unpack info: the folder's one size, 100 (one byte), cut to 16.
      {"a folder's unpacked size cut",
       {FileEntry("Nuvarel.exe", std::string(100, 'e'))},
       true,
       [&](const fs::path& archive) {
         return testing_support::EditPlainHeader(archive, replace(std::string("\x0C\x64", 2), "\x0C\x10"));
       },
       "Nuvarel.exe",
       "do not add up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Dest());
    const fs::path archive = Archive(c.entries, c.store);
    ASSERT_TRUE(c.damage(archive));
    const auto result = Extract7z(archive, Dest(), kNoBound);
    EXPECT_EQ(result.code, platform::archive::kDamagedEntry) << result.message;
    EXPECT_NE(result.message.find(std::string("\"") + c.entry + "\""), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(c.why), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find('\n'), std::string::npos) << result.message;
  }
}

// Every name lands as packed, byte for byte: a decomposed name stays
// decomposed (the reader hands names out composed).
TEST_F(ArchiveTest, NamesLandAsPackedByteForByte) {
  const std::vector<std::string> names = {"cafe\u0301.txt", "caf\u00E9/Stra\u00DFe", "A\u030A.dat"};
  std::vector<ArchiveEntry> entries;
  for (const auto& name : names) entries.push_back(FileEntry(name, name));
  const auto result = Extract7z(Archive(entries), Dest(), kNoBound);
  ASSERT_TRUE(result.ok()) << result.message;
  for (const auto& name : names) EXPECT_EQ(ReadHostFile(Dest() / name), name) << name;
}

// Two entries whose paths Windows takes for one (letter case, or the
// composed and decomposed forms of a name), or one name twice, are refused
// with one line naming both, before anything is written.
TEST_F(ArchiveTest, EntriesThatLandOnOnePlaceAreRefusedNamingBoth) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* refused;
    const char* first;
  } cases[] = {
      {"letter case", {"payload/Nuvarel.exe", "payload/NUVAREL.EXE"}, "payload/NUVAREL.EXE", "payload/Nuvarel.exe"},
      {"case beyond ASCII", {"\u00DCber.dll", "\u00FCBER.dll"}, "\u00FCBER.dll", "\u00DCber.dll"},
      {"composed and decomposed", {"caf\u00E9.txt", "cafe\u0301.txt"}, "cafe\u0301.txt", "caf\u00E9.txt"},
      {"a folder on the way in two cases", {"Data/a.txt", "data/b.txt"}, "data/b.txt", "Data/a.txt"},
      {"one name twice", {"a.txt", "a.txt"}, "a.txt", "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Dest());
    std::vector<ArchiveEntry> entries;
    for (const auto& name : c.names) entries.push_back(FileEntry(name, name));
    const auto result = Extract7z(Archive(entries), Dest(), kNoBound);
    EXPECT_EQ(result.code, platform::archive::kRefusedEntry) << result.message;
    EXPECT_EQ(result.message,
              std::string("refused entry \"") + c.refused + "\": it lands where \"" + c.first + "\" was written (" +
                  (std::string(c.refused) == c.first ? "the same name" : "names Windows takes for one") + ")");
    EXPECT_TRUE(!fs::exists(Dest()) || fs::is_empty(Dest()));
  }
}

// Names beyond ASCII in folders and files come through whatever the
// process's locale: this test program never sets one ("C").
TEST_F(ArchiveTest, NamesBeyondAsciiAreUnpackedUnderAnyLocale) {
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  const std::vector<ArchiveEntry> entries = {FileEntry("目录/Ünïcødé/🎮/—.txt", "deep"),
                                             FileEntry("目录.bin", "cjk"),
                                             FileEntry("Ünïcødé", "latin"),
                                             FileEntry("🎮", "emoji"),
                                             FileEntry("—/plain.txt", "dash"),
                                             Entry(ArchiveEntry::Kind::kSymlink, "目录/link—🎮", "Ünïcødé/🎮/—.txt")};
  const auto result = Extract7z(Archive(entries), Dest(), kNoBound);
  ASSERT_TRUE(result.ok()) << result.code << " " << result.message;
  for (const auto& e : entries) {
    if (e.kind == ArchiveEntry::Kind::kFile) {
      EXPECT_EQ(ReadHostFile(Dest() / e.name), e.data) << e.name;
    }
  }
  EXPECT_EQ(fs::read_symlink(Dest() / "目录" / "link—🎮"), "Ünïcødé/🎮/—.txt");
  EXPECT_EQ(ReadHostFile(Dest() / "目录" / "link—🎮"), "deep");
}

// A name the archive's UTF-16 holds but UTF-8 cannot (a lone surrogate) is
// refused for what it is, not as a climbing name.
TEST_F(ArchiveTest, ANameThatCannotBeReadIsRefusedAsSuch) {
  const fs::path archive = Archive({FileEntry("ok.txt", "fine")}, /*store=*/true);
  ASSERT_TRUE(testing_support::EditPlainHeader(archive, [](std::string& header) {
    const size_t at = header.find(std::string("o\0k\0", 4));
    if (at == std::string::npos) return false;
    header[at] = '\x00';
    header[at + 1] = '\xD8';  // U+D800 alone
    return true;
  }));
  const auto result = Extract7z(archive, Dest(), kNoBound);
  EXPECT_EQ(result.code, platform::archive::kRefusedEntry);
  EXPECT_NE(result.message.find("refused entry 1 of the archive: its name cannot be read as UTF-8"), std::string::npos)
      << result.message;
  EXPECT_TRUE(fs::is_empty(Dest())) << "nothing is unpacked for it";
}

// A valid archive in a method the reader does not unpack (PPMd under the
// x86 filter, as 7-Zip packs programs with -m0=BCJ -m1=PPMd) says so and
// names it; the reader alone called it damaged.
TEST_F(ArchiveTest, AMethodTheReaderDoesNotUnpackIsNamed) {
  std::string text;
  while (text.size() < 100000) text += "a program's text, without the bytes the x86 filter changes. ";
  const fs::path archive = root_.path() / "ppmd_bcj.7z";
  ASSERT_TRUE(testing_support::Write7zAs(archive, {FileEntry("Setup.exe", text)}, "ppmd"));
  ASSERT_TRUE(Extract7z(archive, root_.path() / "plain", kNoBound).ok()) << "PPMd alone unpacks";
  ASSERT_TRUE(testing_support::AddBcjFilter(archive));
  const auto result = Extract7z(archive, Dest(), kNoBound);
  EXPECT_EQ(result.code, platform::archive::kUnsupportedMethod);
  EXPECT_EQ(result.message, "compression method not supported: PPMd+BCJ");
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

// A 7z archive of 149 bytes (no real data) holding a 4-byte file whose
// folder splits into BCJ2 sub-streams that the header says unpack to 3 TiB
// each: the reader asks the allocator for that much.
const unsigned char kTerabyteStreams[] = {
    0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c, 0x00, 0x03, 0x36, 0x48, 0xd4, 0xfa, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5b, 0x91, 0xe5, 0x7b, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04,
    0x06, 0x00, 0x04, 0x09, 0x01, 0x01, 0x01, 0x01, 0x00, 0x07, 0x0b, 0x01, 0x00, 0x04, 0x23, 0x03, 0x01, 0x01, 0x05,
    0x5d, 0x00, 0x00, 0x01, 0x00, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5d, 0x00, 0x00, 0x01, 0x00, 0x23, 0x03, 0x01, 0x01,
    0x05, 0x5d, 0x00, 0x00, 0x01, 0x00, 0x14, 0x03, 0x03, 0x01, 0x1b, 0x04, 0x01, 0x05, 0x00, 0x04, 0x01, 0x03, 0x02,
    0x02, 0x06, 0x01, 0x00, 0x0c, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x03, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04, 0x00, 0x08, 0x0a, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x11, 0x05, 0x00, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Run as a child of AHeaderAskingForTerabytesIsRefused, with the sanitizer's
// allocator answering null to what it cannot give, as the C library's does.
TEST(ArchiveChild, DISABLED_ExtractsTheTerabyteStreams) {
  testing_support::ScopedRoot root;
  const fs::path archive = root.path() / "terabytes.7z";
  testing_support::WriteHostFile(
      archive, std::string_view(reinterpret_cast<const char*>(kTerabyteStreams), sizeof kTerabyteStreams));
  // The installer's smallest bound: the file's own size is within it.
  const auto result = Extract7z(archive, root.path() / "out", 1u << 30);
  std::printf("extraction: %d %s\n", result.code, result.message.c_str());
  EXPECT_NE(result.code, 0);
  EXPECT_FALSE(result.message.empty());
  std::error_code ec;
  EXPECT_LE(fs::file_size(root.path() / "out" / "a", ec), 4u);
}

// An archive whose header asks for more memory than there is fails as an
// unusable archive, with a code and a message, and unpacks nothing.
TEST(ArchiveMemory, AHeaderAskingForTerabytesIsRefused) {
  // Whichever sanitizer the test program carries reads its own variable.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0) {
      environment.emplace_back(*e);
    }
  }
  for (const std::string name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name.c_str());
    environment.push_back(name + "=" + (options ? std::string(options) + ":" : "") + "allocator_may_return_null=1");
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "archive_child", all = "--gtest_also_run_disabled_tests",
              filter = "--gtest_filter=ArchiveChild.DISABLED_ExtractsTheTerabyteStreams";
  char* argv[] = {arg0.data(), all.data(), filter.data(), nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_NE(output.find("extraction: "), std::string::npos) << output;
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
