/*
 * Checks the path, text and file helpers and the TargetFile class. Tests that touch files make a
 * ScopedRoot first, call the code with Windows-form paths, and then look at the same file from the
 * host side, where drive C is root.drive_c(). The default-ACL test and the cross-device test also
 * use files outside that root and reach them through ToWindowsPath. The TargetFile tests follow
 * one object from create through writes at given offsets to close or rename.
 */
#include "teemo/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "teemo/target_file.h"
#include "testing/scoped_root.h"

namespace teemo {
namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

// Accepted paths come out with backslashes, an upper-case drive letter and ".." resolved, so
// c:\x\..\y\b.bin gives C:\y\b.bin; a host path goes under Z:. Refused are the empty path, a path
// ending in a separator, which names no file, and names with characters Windows forbids.
TEST(FileUtilTest, AbsolutePaths) {
  ScopedRoot root;
  const std::string cwd = base::WideToUtf8(platform::fs::ToWindowsPath(std::filesystem::current_path()));
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"C:/Users/me/Downloads/a.7z", true, "C:\\Users\\me\\Downloads\\a.7z"},
      {"c:\\x\\..\\y\\b.bin", true, "C:\\y\\b.bin"},
      {"/tmp/host/file.bin", true, "Z:\\tmp\\host\\file.bin"},
      {"rel/x.bin", true, cwd + (cwd.back() == '\\' ? "" : "\\") + "rel\\x.bin"},
      {"C:\\dir\\", false, ""},
      {"C:/dir/", false, ""},
      {"C:\\dir\\what?.bin", false, ""},
      {"C:\\dir\\a*b", false, ""},
      {"C:\\dir\\a|b", false, ""},
      {"C:\\dir\\a<b>", false, ""},
      {"C:\\dir\\\"q\"", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // A marker that no case expects, so a refused path that still wrote to out would show.
    std::string out = "untouched";
    EXPECT_EQ(ToAbsoluteFilePath(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.out : "untouched") << c.in;
  }
}

TEST(FileUtilTest, TextHelpers) {
  EXPECT_EQ(GetDirectory("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(GetDirectory("b.txt"), "");
  // The root keeps its backslash, since C: alone means the current folder of that drive on
  // Windows.
  EXPECT_EQ(GetDirectory("C:\\b.txt"), "C:\\");
  // Only ASCII letters change: the bytes C3 84, a capital A with umlaut in UTF-8, stay as they
  // are.
  EXPECT_EQ(ToLower("AbC-\xc3\x84Z"), "abc-\xc3\x84z");
  EXPECT_TRUE(IsEqualIgnoreCase("D41D8cd98F", "d41d8CD98f"));
  EXPECT_FALSE(IsEqualIgnoreCase("abc", "abcd"));
  // Eight bytes go in, but the conversion ends at the embedded NUL, so "tail" is dropped and two
  // UTF-16 units come out.
  EXPECT_EQ(Utf8ToUnicode(std::string("h\xc3\xa9\0tail", 8)), u"h\u00e9");
  EXPECT_EQ(UnicodeToUtf8(u"h\u00e9"), "h\xc3\xa9");
}

TEST(FileUtilTest, FixedSizeFileKeepsLeadingBytes) {
  ScopedRoot root;
  const std::string path = "C:\\new\\folder\\f.bin";
  const auto host = root.drive_c() / "new/folder/f.bin";
  // Missing folders are made; a fresh file is all zeros.
  ASSERT_TRUE(CreateFixedSizeFile(path, 100));
  EXPECT_EQ(ReadHostFile(host), std::string(100, '\0'));
  // Shrinking keeps the first bytes; growing keeps them and adds zeros.
  WriteHostFile(host, "0123456789");
  ASSERT_TRUE(CreateFixedSizeFile(path, 4));
  EXPECT_EQ(ReadHostFile(host), "0123");
  ASSERT_TRUE(CreateFixedSizeFile(path, 6));
  // The length is given because the string constructor would otherwise stop at the first NUL and
  // expect four bytes, not six.
  EXPECT_EQ(ReadHostFile(host), std::string("0123\0\0", 6));
  ASSERT_TRUE(CreateFixedSizeFile(path, 0));
  EXPECT_EQ(std::filesystem::file_size(host), 0u);
  // A folder or a link at the name (here at the drive's root) is set aside,
  // never written through, and a fresh file takes the name; a negative size
  // fails.
  std::filesystem::create_directories(root.drive_c() / "d.bin");
  EXPECT_TRUE(CreateFixedSizeFile("C:\\d.bin", 10));
  std::filesystem::create_symlink(host, root.drive_c() / "link.bin");
  EXPECT_TRUE(CreateFixedSizeFile("C:\\link.bin", 10));
  for (const char* name : {"d.bin", "link.bin"}) {
    // symlink_status does not follow links, so a link still standing at the name fails here even
    // if it leads to a regular file.
    const auto made = std::filesystem::symlink_status(root.drive_c() / name);
    EXPECT_TRUE(std::filesystem::is_regular_file(made)) << name;
    EXPECT_EQ(std::filesystem::file_size(root.drive_c() / name), 10u) << name;
  }
  // The link's destination was cut to zero bytes above; 10 here would mean the call had followed
  // the link.
  EXPECT_EQ(std::filesystem::file_size(host), 0u);
  EXPECT_FALSE(CreateFixedSizeFile(path, -1));
}

// The downloader's own files (the temporary file it makes, its index) in a
// folder whose default ACL names other users and groups with write: made
// 0644, what they inherit lets nobody but their owner write, so the next
// run resumes them as its own instead of setting them aside.
TEST(FileUtilTest, ItsOwnFilesPassInAFolderWithADefaultAcl) {
  ScopedRoot root;
  const struct {
    const char* name;
    std::string acl;  // setfacl -d -m
  } kCases[] = {
      {"the run's user", "u:" + std::to_string(::geteuid()) + ":rwx"},
      {"another user", "u:65534:rwx"},
      {"a group", "g:65534:rwx"},
      {"everyone", "o::rwx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string folder = "/tmp/nuvarel-acl-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    // Files inherit a default ACL when they are made, so it has to be set before the first one.
    ASSERT_EQ(std::system(("setfacl -d -m " + c.acl + " " + folder).c_str()), 0);
    const std::string path = base::WideToUtf8(platform::fs::ToWindowsPath(folder + "/f.bin"));
    ASSERT_TRUE(CreateFixedSizeFile(path, 100));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(base::Utf8ToWide(path + ".index"), "index"));
    // The inode number identifies the file itself: a new file at the same path, with this one set
    // aside under another name, would have a different number.
    struct stat before {};
    ASSERT_EQ(::stat((folder + "/f.bin").c_str(), &before), 0);
    for (const std::string& own : {path, path + ".index"}) {
      EXPECT_TRUE(NothingOfAnotherAt(own)) << own;
      EXPECT_TRUE(SetAsideUnlessOwn(own)) << own;
    }
    struct stat after {};
    ASSERT_EQ(::stat((folder + "/f.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "set aside";
    ASSERT_TRUE(CreateFixedSizeFile(path, 100)) << "resumed";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    // These are f.bin and f.bin.index; a third entry would be a file set aside.
    EXPECT_EQ(entries, 2u) << "a copy was kept aside";
    std::filesystem::remove_all(folder);
  }
}

// An empty mode, an empty path and append mode are refused although m.bin exists. The "wb" case
// comes last because it empties the file.
TEST(FileUtilTest, OpenFileModes) {
  ScopedRoot root;
  WriteHostFile(root.drive_c() / "m.bin", "abc");
  EXPECT_TRUE(OpenFile("C:\\m.bin", "rb").valid());
  EXPECT_FALSE(OpenFile("C:\\m.bin", "").valid());
  EXPECT_FALSE(OpenFile("", "rb").valid());
  EXPECT_FALSE(OpenFile("C:\\m.bin", "a+").valid());
  EXPECT_FALSE(OpenFile("C:\\missing.bin", "rb").valid());
  EXPECT_TRUE(OpenFile("C:\\m.bin", "wb").valid());  // empties it
  EXPECT_EQ(ReadHostFile(root.drive_c() / "m.bin"), "");
}

TEST(TargetFileTest, WritesAtOffsetsInAnyOrder) {
  ScopedRoot root;
  TargetFile file("C:\\dl\\x.bin.teemo");
  EXPECT_EQ(file.write(0, "a", 1), 0);  // nothing open
  ASSERT_TRUE(file.create(10));
  EXPECT_FALSE(file.create(10));  // already open
  EXPECT_EQ(file.size(), 10);
  // Ends at 6 + 4 = 10, the position checked next; bytes 3 to 5 are never written and read back as
  // zeros.
  EXPECT_EQ(file.write(6, "WXYZ", 4), 4);
  EXPECT_EQ(file.position(), 10);
  EXPECT_EQ(file.write(0, "abc", 3), 3);
  EXPECT_EQ(file.write(-1, "abc", 3), 0);
  EXPECT_EQ(file.write(0, nullptr, 3), 0);
  // Written bytes are visible to another reader at once.
  EXPECT_EQ(ReadHostFile(root.drive_c() / "dl/x.bin.teemo"), std::string("abc\0\0\0WXYZ", 10));
  file.close();
  EXPECT_EQ(file.size(), 10);  // by path when closed
  ASSERT_TRUE(file.open());
  EXPECT_FALSE(file.open());
}

TEST(TargetFileTest, RenameReplacesTheTarget) {
  ScopedRoot root;
  WriteHostFile(root.drive_c() / "dl/x.bin", "old target");
  TargetFile file("C:\\dl\\x.bin.teemo");
  ASSERT_TRUE(file.create(3));
  ASSERT_EQ(file.write(0, "new", 3), 3);
  // The file is still open here; renameTo closes it itself, as the isOpen check shows.
  ASSERT_TRUE(file.renameTo("C:\\dl\\x.bin"));
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(ReadHostFile(root.drive_c() / "dl/x.bin"), "new");
  EXPECT_FALSE(std::filesystem::exists(root.drive_c() / "dl/x.bin.teemo"));
  // A missing source fails and leaves the target alone.
  TargetFile gone("C:\\dl\\none.teemo");
  EXPECT_FALSE(gone.renameTo("C:\\dl\\x.bin"));
  EXPECT_EQ(ReadHostFile(root.drive_c() / "dl/x.bin"), "new");
}

TEST(TargetFileTest, RenameAcrossFileSystemsCopies) {
  ScopedRoot root;
  struct stat a {
  }, b{};
  // A plain rename cannot cross file systems, so the copying path is reached only when the two
  // device numbers differ.
  if (::stat("/dev/shm", &a) != 0 || ::stat(root.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const std::string host_src = "/dev/shm/teemo_move_" + std::to_string(::getpid()) + ".teemo";
  const std::string src = base::WideToUtf8(platform::fs::ToWindowsPath(host_src));
  TargetFile file(src);
  ASSERT_TRUE(file.create(5));
  ASSERT_EQ(file.write(0, "hello", 5), 5);
  WriteHostFile(root.drive_c() / "dl/y.bin", "old");
  ASSERT_TRUE(file.renameTo("C:\\dl\\y.bin"));
  EXPECT_EQ(ReadHostFile(root.drive_c() / "dl/y.bin"), "hello");
  EXPECT_FALSE(std::filesystem::exists(host_src));
  EXPECT_FALSE(std::filesystem::exists(root.drive_c() / "dl/y.bin.part"));
}

}  // namespace
}  // namespace teemo
