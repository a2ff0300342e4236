/*
 * Exercises the drive map and the file operations against a real host folder tree, which a
 * ScopedRoot set up at the start of each test provides. Mapping tests compare Windows and host
 * paths in both directions; file tests act through Windows paths and, where links or special files
 * matter, plant and inspect entries through host calls. The last two tests check that the temp
 * folder and the running program's path fit the same map.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/process_info.h"
#include "platform/special_folders.h"
#include "testing/scoped_root.h"

namespace platform::fs {
namespace {

using testing_support::ScopedRoot;

TEST(DriveMap, HostPathTable) {
  ScopedRoot root;
  // The three entries cover the forms a drive can take: D has a path relative to the root, "e" has
  // a lower-case letter and an absolute path, and F has no path and so falls back to drive_f.
  root.WriteMachineJson({{"drives", {{"D", {{"path", "disk_d"}}}, {"e", {{"path", "/mnt/e"}}}, {"F", {}}}}});
  struct {
    std::u16string_view win;
    std::optional<std::filesystem::path> host;
  } cases[] = {
      {u"C:\\Program Files\\x", root.drive_c() / "Program Files" / "x"},
      {u"c:/a/../../b", root.drive_c() / "b"},  // ".." stops at the drive root
      {u"\\\\?\\C:\\a", root.drive_c() / "a"},
      {u"D:\\data", root.path() / "disk_d" / "data"},
      {u"E:\\x", std::filesystem::path("/mnt/e/x")},
      {u"F:\\x", root.path() / "drive_f" / "x"},
      {u"Z:\\etc\\hosts", std::filesystem::path("/etc/hosts")},
      {u"Q:\\x", std::nullopt},                  // no such drive
      {u"x\\y", std::nullopt},                   // relative
      {u"C:x", std::nullopt},                    // drive-relative
      {u"\\\\server\\share\\x", std::nullopt},   // UNC
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHostPath(c.win), c.host) << std::string(c.win.begin(), c.win.end());
  }
  EXPECT_EQ(DriveLetters(), (std::vector<char16_t>{u'C', u'D', u'E', u'F', u'Z'}));
}

TEST(DriveMap, WindowsPathOfHostPath) {
  ScopedRoot root;
  root.WriteMachineJson({{"drives", {{"D", {{"path", "drive_c/nested_d"}}}}}});
  EXPECT_EQ(ToWindowsPath(root.drive_c() / "Users" / "x"), u"C:\\Users\\x");
  EXPECT_EQ(ToWindowsPath(root.drive_c()), u"C:\\");
  // The nested_d folder lies below both C: and D:, so the order in which drives are tried must not
  // decide the result.
  EXPECT_EQ(ToWindowsPath(root.drive_c() / "nested_d" / "f"), u"D:\\f");  // the deepest drive wins
  EXPECT_EQ(ToWindowsPath("/usr/bin/env"), u"Z:\\usr\\bin\\env");
  // "drive_cx" begins with the text "drive_c" but is a sibling folder. A plain string prefix test
  // would wrongly place it on C:.
  EXPECT_EQ(ToWindowsPath(root.path().string() + "/drive_cx"), ToWindowsPath(root.path()) + u"\\drive_cx");
  const auto back = ToHostPath(ToWindowsPath("/usr/bin/env"));
  EXPECT_EQ(back, std::filesystem::path("/usr/bin/env"));
}

TEST(DriveMap, FindsExistingComponentsWithoutCase) {
  ScopedRoot root;
  std::filesystem::create_directories(root.drive_c() / "Program Files" / "Corvane");
  // The two existing folders take the spelling found on disk, while "new" does not exist and keeps
  // the spelling it was given.
  EXPECT_EQ(ToHostPath(u"C:\\PROGRAM FILES\\corvane\\new"), root.drive_c() / "Program Files" / "Corvane" / "new");
  EXPECT_TRUE(IsDirectory(u"c:\\program files\\CORVANE"));
}

TEST(Files, CreateWriteReadRemove) {
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\a\\b\\c"));
  EXPECT_TRUE(IsDirectory(u"C:\\a\\b\\c"));
  ASSERT_TRUE(WriteFileAtomic(u"C:\\a\\b\\c\\f.txt", "hello"));
  std::string data;
  ASSERT_TRUE(ReadFile(u"C:\\a\\b\\c\\f.txt", &data));
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(FileSize(u"C:\\a\\b\\c\\f.txt"), 5u);
  // The file holds 5 bytes, one more than the limit of 4.
  EXPECT_FALSE(ReadFile(u"C:\\a\\b\\c\\f.txt", &data, 4));  // over the limit
  EXPECT_EQ(ListDirectory(u"C:\\a\\b\\c"), std::vector<std::u16string>{u"f.txt"});
  ASSERT_TRUE(RemoveAll(u"C:\\a"));
  EXPECT_FALSE(Exists(u"C:\\a"));
}

TEST(Files, NeverFollowLinks) {
  ScopedRoot root;
  const auto outside = root.path() / "outside";
  std::filesystem::create_directories(outside);
  testing_support::WriteHostFile(outside / "keep.txt", "precious");
  std::filesystem::create_directories(root.drive_c() / "d");
  std::filesystem::create_directory_symlink(outside, root.drive_c() / "d" / "link");
  std::filesystem::create_symlink(outside / "keep.txt", root.drive_c() / "d" / "file_link");

  EXPECT_TRUE(IsSymlink(u"C:\\d\\link"));
  EXPECT_FALSE(IsDirectory(u"C:\\d\\link"));
  // O_TRUNC makes a followed link visible: the target would be emptied, and the last check of this
  // test would then fail.
  EXPECT_LT(Open(u"C:\\d\\file_link", O_WRONLY | O_TRUNC), 0);
  // The tree holds a link to a folder and a link to a file, so both kinds must go while the
  // contents of "outside" remain.
  ASSERT_TRUE(RemoveAll(u"C:\\d"));
  EXPECT_EQ(testing_support::ReadHostFile(outside / "keep.txt"), "precious");
}

// Only a regular file is read. What else stands at the path fails the read
// at once: a FIFO nobody writes to must not hold the reader until a writer
// comes.
TEST(Files, ReadFileReadsOnlyRegularFiles) {
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\d\\folder"));
  // Mapping works for a name that does not exist yet, which gives mkfifo the host path it needs.
  const auto fifo = *ToHostPath(u"C:\\d\\fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The devices fail in different ways if opened as files: /dev/null would pass as an empty file
  // and /dev/zero has no end.
  for (const std::u16string path : {u"C:\\d\\fifo", u"C:\\d\\folder", u"Z:\\dev\\null", u"Z:\\dev\\zero"}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    // The read runs on its own thread so that the wait can be bounded. The path is captured by
    // value, so the thread does not depend on the loop variable.
    auto read = std::async(std::launch::async, [path] {
      std::string data;
      return ReadFile(path, &data);
    });
    if (read.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // Lets a reader that waits for a writer go, so that the test ends.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A non-blocking open for writing fails when the FIFO has no reader, so a negative
      // descriptor is normal here. When a reader is waiting, opening and closing lets its open
      // return and its read see the end of the file; without that, get() below would block
      // forever.
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the read did not end";
    }
    EXPECT_FALSE(read.get());
  }
}

TEST(SpecialFolders, TempPathInsideTheRoot) {
  ScopedRoot root;
  const std::u16string temp = special_folders::TempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), u'\\');
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(temp.rfind(u"C:\\Users\\", 0), 0u);
  EXPECT_TRUE(IsDirectory(temp));
}

TEST(ProcessInfo, ExecutablePathMapsBack) {
  ScopedRoot root;
  const std::u16string exe = process_info::ExecutablePath();
  ASSERT_EQ(exe.rfind(u"Z:\\", 0), 0u);
  const auto host = ToHostPath(exe);
  ASSERT_TRUE(host);
  // Compares the identity of the file, not the path text, because /proc/self/exe is a link to the
  // running program.
  EXPECT_TRUE(std::filesystem::equivalent(*host, "/proc/self/exe"));
}

}  // namespace
}  // namespace platform::fs
