#include "platform/files/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "platform/files/special_folders.h"
#include "platform/process/process_info.h"
#include "testing/odd_files.h"
#include "testing/rename_race.h"
#include "testing/scoped_root.h"

namespace platform::fs {
namespace {

using testing_support::ScopedRoot;

TEST(DriveMap, HostPathTable) {
  ScopedRoot root;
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
      {u"Q:\\x", std::nullopt},                 // no such drive
      {u"x\\y", std::nullopt},                  // relative
      {u"C:x", std::nullopt},                   // drive-relative
      {u"\\\\server\\share\\x", std::nullopt},  // UNC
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
  EXPECT_EQ(ToWindowsPath(root.drive_c() / "nested_d" / "f"), u"D:\\f");  // the deepest drive wins
  EXPECT_EQ(ToWindowsPath("/usr/bin/env"), u"Z:\\usr\\bin\\env");
  EXPECT_EQ(ToWindowsPath(root.path().string() + "/drive_cx"), ToWindowsPath(root.path()) + u"\\drive_cx");
  const auto back = ToHostPath(ToWindowsPath("/usr/bin/env"));
  EXPECT_EQ(back, std::filesystem::path("/usr/bin/env"));
}

TEST(DriveMap, FindsExistingComponentsWithoutCase) {
  ScopedRoot root;
  std::filesystem::create_directories(root.drive_c() / "Program Files" / "Corvane");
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
  EXPECT_LT(Open(u"C:\\d\\file_link", O_WRONLY | O_TRUNC), 0);
  ASSERT_TRUE(RemoveAll(u"C:\\d"));
  EXPECT_EQ(testing_support::ReadHostFile(outside / "keep.txt"), "precious");
}

// Only a regular file is read. What else stands at the path fails the read
// at once: a FIFO nobody writes to must not hold the reader until a writer
// comes.
TEST(Files, ReadFileReadsOnlyRegularFiles) {
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\d\\folder"));
  const auto fifo = *ToHostPath(u"C:\\d\\fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::u16string path : {u"C:\\d\\fifo", u"C:\\d\\folder", u"Z:\\dev\\null", u"Z:\\dev\\zero"}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    auto read = std::async(std::launch::async, [path] {
      std::string data;
      return ReadFile(path, &data);
    });
    if (read.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // Lets a reader that waits for a writer go, so that the test ends.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the read did not end";
    }
    EXPECT_FALSE(read.get());
  }
}

using testing_support::kOddKinds;
using testing_support::Make;
using testing_support::Name;
using testing_support::Odd;
using testing_support::WithoutHanging;

TEST(RegularFiles, OnlyARegularFileIsOneAndNothingBlocks) {
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\d"));
  ASSERT_TRUE(WriteFileAtomic(u"C:\\d\\file", "data"));
  EXPECT_EQ(KindAt(u"C:\\d\\file"), EntryKind::kRegularFile);
  EXPECT_TRUE(IsRegularFileNoFollow(u"C:\\d\\file"));
  EXPECT_EQ(KindAt(u"C:\\d\\missing"), EntryKind::kNone);
  EXPECT_EQ(KindAt(u"C:\\d\\file\\below"), EntryKind::kNone);
  const int fd = OpenRegularFile(u"C:\\d\\file", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // an ordinary descriptor once it is known to be a file
  ::close(fd);
  // A file nobody may read is still a file.
  ASSERT_TRUE(WriteFileAtomic(u"C:\\d\\locked", "data", 0));
  EXPECT_EQ(KindAt(u"C:\\d\\locked"), EntryKind::kRegularFile);

  for (const Odd kind : kOddKinds) {
    SCOPED_TRACE(Name(kind));
    const auto at = root.drive_c() / "odd" / Name(kind);
    Make(kind, at);
    const std::u16string win = ToWindowsPath(at);
    EXPECT_EQ(KindAt(win), EntryKind::kOther);
    EXPECT_EQ(host::KindAt(at), EntryKind::kOther);
    EXPECT_FALSE(IsRegularFileNoFollow(win));
    for (const int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC}) {
      const int opened = WithoutHanging(at, [&] { return OpenRegularFile(win, flags); });
      EXPECT_LT(opened, 0) << flags;
      if (opened >= 0) ::close(opened);
    }
  }
  // Nothing was written through a link.
  EXPECT_EQ(testing_support::ReadHostFile(root.drive_c() / "odd" / "link to a regular file.target"), "data");
}

// Every file the product opens through the drive map (logs, download parts,
// hashes, records read back) is opened as a regular file: what else stands
// at the path fails the open at once, whatever the mode, and is never
// written through. A folder is opened only when one is asked for.
TEST(Files, OpenTakesOnlyARegularFileUnlessAFolderIsAskedFor) {
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\d\\folder"));
  ASSERT_TRUE(WriteFileAtomic(u"C:\\d\\file", "data"));
  const int file = Open(u"C:\\d\\file", O_RDONLY);
  ASSERT_GE(file, 0);
  EXPECT_EQ(::fcntl(file, F_GETFL) & O_NONBLOCK, 0);
  ::close(file);
  const int folder = Open(u"C:\\d\\folder", O_RDONLY | O_DIRECTORY);
  EXPECT_GE(folder, 0);
  if (folder >= 0) ::close(folder);

  for (const Odd kind : kOddKinds) {
    SCOPED_TRACE(Name(kind));
    const auto at = root.drive_c() / "odd" / Name(kind);
    Make(kind, at);
    const std::u16string win = ToWindowsPath(at);
    for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT}) {
      const int opened = WithoutHanging(at, [&] { return Open(win, flags, 0600); });
      EXPECT_LT(opened, 0) << flags;
      if (opened >= 0) ::close(opened);
    }
  }
  EXPECT_EQ(testing_support::ReadHostFile(root.drive_c() / "odd" / "link to a regular file.target"), "data");
  EXPECT_FALSE(std::filesystem::exists(root.drive_c() / "odd" / "nowhere"));
}

// Whatever stands at the path is moved aside with its companions under one
// tag; a second set-aside under the same suffix (the same second) keeps the
// first copy and takes the next free tag.
TEST(SetAside, NeverReplacesAKeptCopy) {
  ScopedRoot root;
  const auto db = root.path() / "store" / "x.db";
  std::filesystem::create_directories(db.parent_path());
  for (int round = 0; round < 3; ++round) {
    testing_support::WriteHostFile(db, "main " + std::to_string(round));
    testing_support::WriteHostFile(db.string() + "-wal", "wal " + std::to_string(round));
    if (round != 1) testing_support::WriteHostFile(db.string() + "-shm", "shm " + std::to_string(round));
    const auto kept = host::SetAside(db, ".corrupt-7", {"-wal", "-shm"});
    ASSERT_TRUE(kept);
    const std::string tag = round == 0 ? ".corrupt-7" : ".corrupt-7." + std::to_string(round);
    EXPECT_EQ(*kept, db.string() + tag);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(db)));
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  }
  for (int round = 0; round < 3; ++round) {
    const std::string tag = round == 0 ? ".corrupt-7" : ".corrupt-7." + std::to_string(round);
    EXPECT_EQ(testing_support::ReadHostFile(db.string() + tag), "main " + std::to_string(round));
    EXPECT_EQ(testing_support::ReadHostFile(db.string() + "-wal" + tag), "wal " + std::to_string(round));
    EXPECT_EQ(std::filesystem::exists(db.string() + "-shm" + tag), round != 1);
  }
  // A tag whose companion name alone is taken is not used either.
  testing_support::WriteHostFile(db, "main 3");
  testing_support::WriteHostFile(db.string() + "-shm.corrupt-8", "someone's");
  EXPECT_EQ(host::SetAside(db, ".corrupt-8", {"-wal", "-shm"}), db.string() + ".corrupt-8.1");
  EXPECT_EQ(testing_support::ReadHostFile(db.string() + "-shm.corrupt-8"), "someone's");
}

// A name the run downloads to, set aside run after run, keeps one copy
// aside, the latest: the earlier copies of that name go (a link itself, not
// what it leads to), while a folder kept aside, the copies of other names
// and names that only look alike stay.
TEST(SetAside, ADownloadsNameKeepsOneCopyAside) {
  ScopedRoot root;
  const auto dl = root.drive_c() / "dl";
  std::filesystem::create_directories(dl);
  testing_support::WriteHostFile(dl / "target", "not removed through a link");
  std::filesystem::create_symlink(dl / "target", dl / "client.7z.corrupt-5");
  std::filesystem::create_directories(dl / "client.7z.corrupt-6" / "inside");
  for (const char* other : {"client.7z.corrupt-x", "client.7z.corrupted", "other.7z.corrupt-1", "client.7z.teemo"}) {
    testing_support::WriteHostFile(dl / other, other);
  }
  for (int round = 0; round < 3; ++round) {
    testing_support::WriteHostFile(dl / "client.7z", "round " + std::to_string(round));
    const auto kept = SetAsideKeepingOne(u"C:\\dl\\client.7z");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->starts_with(u"C:\\dl\\client.7z.corrupt-"));
  }
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(dl)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("client.7z.corrupt-") && !std::filesystem::is_directory(e.symlink_status())) {
      copies.push_back(name);
    }
  }
  EXPECT_EQ(copies.size(), 2u) << "the latest and client.7z.corrupt-x";
  EXPECT_FALSE(std::filesystem::exists(dl / "client.7z"));
  EXPECT_EQ(testing_support::ReadHostFile(dl / "target"), "not removed through a link");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dl / "client.7z.corrupt-5")));
  EXPECT_TRUE(std::filesystem::is_directory(dl / "client.7z.corrupt-6" / "inside"));
  for (const char* other : {"client.7z.corrupt-x", "client.7z.corrupted", "other.7z.corrupt-1", "client.7z.teemo"}) {
    EXPECT_EQ(testing_support::ReadHostFile(dl / other), other);
  }
}

// The name a set-aside chose, taken by someone else between the look and
// the move: what stands there now is never replaced; the file takes the
// next tag. The race is run for real, in a child stopped at its first move.
TEST(SetAside, ANameTakenBetweenTheLookAndTheMoveIsNeverReplaced) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the race is run with x86-64 system call numbers";
#endif
  ScopedRoot root;
  const auto db = root.path() / "store" / "x.db";
  std::filesystem::create_directories(db.parent_path());
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    const std::string tag = folder ? ".corrupt-10" : ".corrupt-9";
    if (folder) {
      std::filesystem::create_directories(db / "inside");
    } else {
      testing_support::WriteHostFile(db, "damaged");
    }
    const std::filesystem::path taken = db.string() + tag;
    bool took = false;
    EXPECT_TRUE(testing_support::RaceTheFirstMove(
        [&] {
          EXPECT_EQ(host::SetAside(db, tag, {"-wal", "-shm"}), db.string() + tag + ".1");
        },
        [&] {
          // Someone else's: a file over which a move of a file would go, a
          // folder with nothing in it for a folder.
          if (folder) {
            std::filesystem::create_directory(taken);
          } else {
            testing_support::WriteHostFile(taken, "someone's");
          }
        },
        &took));
    EXPECT_TRUE(took) << "the child made no move";
    if (folder) {
      EXPECT_TRUE(std::filesystem::is_empty(taken)) << "a folder was moved over the one that took the name";
      EXPECT_TRUE(std::filesystem::exists(db.string() + tag + ".1/inside"));
    } else {
      EXPECT_EQ(testing_support::ReadHostFile(taken), "someone's");
      EXPECT_EQ(testing_support::ReadHostFile(db.string() + tag + ".1"), "damaged");
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(db)));
  }
}

TEST(SetAside, MovesEveryKindItselfAndGivesTheWindowsName) {
  ScopedRoot root;
  for (const Odd kind : kOddKinds) {
    SCOPED_TRACE(Name(kind));
    const auto at = root.drive_c() / "odd" / Name(kind);
    Make(kind, at);
    const std::u16string win = ToWindowsPath(at);
    EXPECT_EQ(SetAside(win, u".corrupt-1"), win + u".corrupt-1");
    EXPECT_EQ(KindAt(win), EntryKind::kNone);
    EXPECT_EQ(KindAt(win + u".corrupt-1"), EntryKind::kOther);  // moved as it was, a link as a link
  }
  EXPECT_EQ(testing_support::ReadHostFile(root.drive_c() / "odd" / "link to a regular file.target"), "data");
  // Only a companion there: it is moved, and the name the file would have had comes back.
  ASSERT_TRUE(WriteFileAtomic(u"C:\\odd\\y.db-shm", "shm"));
  EXPECT_EQ(SetAside(u"C:\\odd\\y.db", u".corrupt-1", {u"-wal", u"-shm"}), u"C:\\odd\\y.db.corrupt-1");
  EXPECT_TRUE(IsRegularFileNoFollow(u"C:\\odd\\y.db-shm.corrupt-1"));
  // Nothing there at all: nothing to do.
  EXPECT_EQ(SetAside(u"C:\\odd\\z.db", u".corrupt-1"), u"C:\\odd\\z.db.corrupt-1");
  EXPECT_EQ(KindAt(u"C:\\odd\\z.db.corrupt-1"), EntryKind::kNone);
}

// A name that cannot be one (too long, or below a file) holds nothing, and a
// set-aside there fails with the reason at the first name it looks at rather
// than trying every tag (which took the installer minutes on a root whose
// name was too long).
TEST(SetAside, ANameThatCannotBeUsedFailsWithItsReason) {
  ScopedRoot root;
  testing_support::WriteHostFile(root.path() / "file", "data");
  const struct {
    std::filesystem::path at;
    int error;
  } cases[] = {
      {root.path() / std::string(300, 'r') / "x.db", ENAMETOOLONG},
      {root.path() / "file" / "x.db", ENOTDIR},
  };
  for (const auto& [at, error] : cases) {
    SCOPED_TRACE(at.string().substr(0, 120));
    EXPECT_EQ(host::KindAt(at), EntryKind::kNone);
    errno = 0;
    EXPECT_FALSE(host::SetAside(at, ".corrupt-1", {"-wal", "-shm"}));
    EXPECT_EQ(errno, error);
  }
}

TEST(SetAside, FailsWhenTheFolderCannotBeWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\ro"));
  ASSERT_TRUE(WriteFileAtomic(u"C:\\ro\\x.db", "data"));
  const auto folder = *ToHostPath(u"C:\\ro");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  errno = 0;
  EXPECT_FALSE(SetAside(u"C:\\ro\\x.db", u".corrupt-1"));
  EXPECT_EQ(errno, EACCES);
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(IsRegularFileNoFollow(u"C:\\ro\\x.db"));
}

// A second process that holds a temporary file as a writer of
// WriteFileAtomic does between its creation and its rename: made with
// O_EXCL and locked exclusively. Kill() is what a kill -9 at that moment
// does.
class WriterProcess {
 public:
  explicit WriterProcess(const std::filesystem::path& temporary) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const char* path = temporary.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "part", 4) != 4 || ::write(ready[1], "1", 1) != 1) {
        ::_exit(1);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~WriterProcess() { Kill(); }
  bool holds() const { return holds_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

// A writer killed between its temporary file and the rename leaves
// "<name>.tmp<digits>" beside the file: the next write of that file removes
// it. The temporary of a writer that still lives stays (until its writer is
// gone), and so does every other name, whatever stands there.
TEST(Files, AWriteRemovesTheLeftoversOfKilledWritesOfItsFile) {
  ScopedRoot root;
  ASSERT_TRUE(CreateDirectories(u"C:\\d"));
  const auto folder = *ToHostPath(u"C:\\d");
  const std::u16string target = u"C:\\d\\app.desktop";
  const auto at = [&](const std::string& name) { return folder / name; };

  WriterProcess killed(at("app.desktop.tmp4093387712"));
  ASSERT_TRUE(killed.holds());
  killed.Kill();
  testing_support::WriteHostFile(at("app.desktop.tmp1"), "part");  // its writer long gone
  WriterProcess live(at("app.desktop.tmp77"));
  ASSERT_TRUE(live.holds());
  const std::vector<std::string> others = {
      "app.desktop.tmp",  "app.desktop.tmp12x", "app.desktop.tmp12.bak", "app.desktop.tmp-12", "app.desktop.TMP12",
      "app.desktop.tm12", "xapp.desktop.tmp12", "app.desktop2.tmp12",    "app.tmp12",          "other.desktop.tmp12"};
  for (const auto& name : others) testing_support::WriteHostFile(at(name), "kept");
  // Not regular files, or links: never opened nor followed, and kept.
  int n = 100;
  for (const Odd kind : kOddKinds) Make(kind, at("app.desktop.tmp" + std::to_string(n++)));

  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  std::set<std::string> expected = names();
  expected.erase("app.desktop.tmp4093387712");
  expected.erase("app.desktop.tmp1");
  expected.insert("app.desktop");

  ASSERT_TRUE(WithoutHanging(at("app.desktop.tmp101"), [&] { return WriteFileAtomic(target, "first"); }));
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(testing_support::ReadHostFile(at("app.desktop")), "first");
  EXPECT_EQ(testing_support::ReadHostFile(at("app.desktop.tmp77")), "part") << "a live writer's file";
  for (const auto& name : others) EXPECT_EQ(testing_support::ReadHostFile(at(name)), "kept") << name;
  EXPECT_EQ(testing_support::ReadHostFile(at("app.desktop.tmp104.target")), "data") << "behind a link";

  // Once its writer is gone, the live writer's file is a leftover too.
  live.Kill();
  ASSERT_TRUE(WithoutHanging(at("app.desktop.tmp101"), [&] { return WriteFileAtomic(target, "second"); }));
  expected.erase("app.desktop.tmp77");
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(testing_support::ReadHostFile(at("app.desktop")), "second");

  // Writers of the file at the same time, each removing leftovers before it
  // writes: none takes another's temporary, so every write succeeds.
  std::vector<std::future<int>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::async(std::launch::async, [w, &target] {
      int failed = 0;
      for (int i = 0; i < 200; ++i) {
        if (!WriteFileAtomic(target, std::to_string(w) + ":" + std::to_string(i))) ++failed;
      }
      return failed;
    }));
  }
  for (auto& w : writers) EXPECT_EQ(w.get(), 0);
  EXPECT_EQ(names(), expected);
}

TEST(SpecialFolders, TempPathInsideTheRoot) {
  ScopedRoot root;
  const std::u16string temp = special_folders::TempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), u'\\');
  EXPECT_EQ(temp.rfind(u"C:\\Users\\", 0), 0u);
  EXPECT_TRUE(IsDirectory(temp));
}

TEST(ProcessInfo, ExecutablePathMapsBack) {
  ScopedRoot root;
  const std::u16string exe = process_info::ExecutablePath();
  ASSERT_EQ(exe.rfind(u"Z:\\", 0), 0u);
  const auto host = ToHostPath(exe);
  ASSERT_TRUE(host);
  EXPECT_TRUE(std::filesystem::equivalent(*host, "/proc/self/exe"));
}

}  // namespace
}  // namespace platform::fs
