#include "platform/files/folder_maker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/fs.h"
#include "testing/scoped_root.h"

namespace folder_maker_test {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ScopedRoot;

constexpr uid_t kNobody = 65534;

mode_t ModeOf(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The process's umask for one test, given back afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A folder outside the root, removed afterwards.
class Outside {
 public:
  Outside() {
    std::string pattern = "/tmp/nuvarel-outside-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~Outside() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// The lines the folder notice is told while the object lives.
class ToldLines {
 public:
  ToldLines() { previous_ = platform::fs::SetFolderNotice(&Tell); }
  ~ToldLines() {
    platform::fs::SetFolderNotice(previous_);
    lines().clear();
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> told;
    return told;
  }

 private:
  static void Tell(const std::string& line) { lines().push_back(line); }
  platform::fs::FolderNotice previous_ = nullptr;
};

// Under umask 000 as under 077, a folder is made with the mode asked for,
// less group and other write, and the layout with 0755: never everyone's
// (the layout of a root made by `su -c` with umask 000 was all 0777), never
// shut to the login user by root's umask. The root's own folder is 0755 in
// a run as root.
TEST(FolderMaker, SetsTheModeWholeWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ScopedUmask umask(mask);
    ScopedRoot root;
    const stdfs::path fresh = root.path() / "fresh";
    ASSERT_EQ(::setenv("NUVAREL_ROOT", fresh.c_str(), 1), 0);
    ASSERT_TRUE(platform::root::EnsureLayout());
    EXPECT_EQ(ModeOf(fresh), ::geteuid() == 0 ? 0755u : 0700u);
    for (const char* made : {"drive_c", "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs",
                             "drive_c/Users/Public/Desktop", "drive_c/Program Files"}) {
      EXPECT_EQ(ModeOf(fresh / made), 0755u) << made;
    }
    EXPECT_EQ(platform::fs::MakeFolders(fresh / "private/inner", 0700), "");
    EXPECT_EQ(ModeOf(fresh / "private"), 0700u);
    EXPECT_EQ(ModeOf(fresh / "private/inner"), 0700u);
    EXPECT_EQ(platform::fs::MakeFolders(fresh / "wide", 0777), "");
    EXPECT_EQ(ModeOf(fresh / "wide"), 0755u);
    Outside outside;
    EXPECT_EQ(platform::fs::MakeFolders(outside.path() / "a/b"), "");
    EXPECT_EQ(ModeOf(outside.path() / "a"), 0755u);
    EXPECT_EQ(ModeOf(outside.path() / "a/b"), 0755u);
    ASSERT_EQ(::setenv("NUVAREL_ROOT", root.path().c_str(), 1), 0);
  }
}

struct InTheWay {
  const char* name;
  // Puts something in the way below the root (relative names); the
  // folder outside the root that a link leads to is `outside`.
  std::function<void(const stdfs::path& root, const stdfs::path& outside)> make;
  const char* entry;  // the entry the line names, relative to the root
  const char* why;    // what the line says of it
};

// Below the root the maker follows no link, wherever it leads (a folder
// outside the root, one inside it, nowhere), and takes nothing that is no
// folder: the layout and a folder asked for stop there with one line naming
// the entry, and nothing is made where a link leads.
TEST(FolderMaker, FollowsNoLinkBelowTheRoot) {
  const InTheWay cases[] = {
      {"a link to a folder outside the root",
       [](const stdfs::path& root, const stdfs::path& outside) {
         stdfs::create_directories(root / "drive_c/ProgramData");
         stdfs::create_directory_symlink(outside, root / "drive_c/ProgramData/Microsoft");
       },
       "drive_c/ProgramData/Microsoft", " is a link to "},
      {"a link to a folder of the root",
       [](const stdfs::path& root, const stdfs::path&) {
         stdfs::create_directories(root / "drive_c/ProgramData");
         stdfs::create_directories(root / "elsewhere");
         stdfs::create_directory_symlink(root / "elsewhere", root / "drive_c/ProgramData/Microsoft");
       },
       "drive_c/ProgramData/Microsoft", " is a link to "},
      {"a link to nowhere",
       [](const stdfs::path& root, const stdfs::path& outside) {
         stdfs::create_directories(root / "drive_c/ProgramData");
         stdfs::create_directory_symlink(outside / "gone", root / "drive_c/ProgramData/Microsoft");
       },
       "drive_c/ProgramData/Microsoft", " is a link to "},
      {"a link at the drive",
       [](const stdfs::path& root, const stdfs::path& outside) {
         stdfs::create_directory_symlink(outside, root / "drive_c");
       },
       "drive_c", " is a link to "},
      {"a file",
       [](const stdfs::path& root, const stdfs::path&) {
         testing_support::WriteHostFile(root / "drive_c/ProgramData/Microsoft", "");
       },
       "drive_c/ProgramData/Microsoft", " is not a folder"},
  };
  for (const InTheWay& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    Outside outside;
    c.make(root.path(), outside.path());
    ToldLines told;
    const stdfs::path asked = root.path() / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs";
    const std::string why = platform::fs::MakeFolders(asked);
    EXPECT_TRUE(why.starts_with((root.path() / c.entry).string() + c.why)) << why;
    if (std::string(c.why) == " is a link to ") {
      EXPECT_TRUE(why.ends_with(", which is not followed")) << why;
    }
    EXPECT_FALSE(platform::root::EnsureLayout());
    ASSERT_FALSE(told.lines().empty());
    EXPECT_NE(told.lines().front().find((root.path() / c.entry).string()), std::string::npos) << told.lines().front();
    EXPECT_TRUE(stdfs::is_empty(outside.path())) << "made where a link leads";
    EXPECT_FALSE(stdfs::exists(root.path() / "elsewhere/Windows"));
    // What the link does not stand in the way of is made all the same.
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(root.path() / "drive_c/Windows/System32")) ||
                std::string(c.entry) == "drive_c");
  }
}

// Outside the root no link is followed either, whoever made it: a link on
// the way ends the walk with its line and nothing is made where it leads;
// without one the folders missing are made with their mode.
TEST(FolderMaker, FollowsNoLinkOutsideTheRoot) {
  ScopedRoot root;
  Outside outside;
  stdfs::create_directories(outside.path() / "disk");
  stdfs::create_directory_symlink(outside.path() / "disk", outside.path() / "games");
  ScopedUmask umask(0);
  EXPECT_EQ(platform::fs::MakeFolders(outside.path() / "games/Corvane/Nuvarel"),
            (outside.path() / "games").string() + " is a link to " + (outside.path() / "disk").string() +
                ", which is not followed");
  EXPECT_TRUE(stdfs::is_empty(outside.path() / "disk"));
  EXPECT_EQ(platform::fs::MakeFolders(outside.path() / "disk/Corvane/Nuvarel"), "");
  EXPECT_EQ(ModeOf(outside.path() / "disk/Corvane/Nuvarel"), 0755u);
  testing_support::WriteHostFile(outside.path() / "file", "");
  EXPECT_EQ(platform::fs::MakeFolders(outside.path() / "file/x"),
            (outside.path() / "file").string() + " is not a folder");
}

// A folder made in a shared folder whose setgid bit gives what is made in
// it the folder's group keeps the bit, so that what is made below it is
// shared the same way; the mode asked for is set whole otherwise.
TEST(FolderMaker, KeepsTheSetgidBitASharedFolderGives) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder another group";
  ScopedRoot root;
  Outside outside;
  const stdfs::path shared = outside.path() / "shared";
  stdfs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  ScopedUmask umask(0);
  EXPECT_EQ(platform::fs::MakeFolders(shared / "game/data"), "");
  for (const stdfs::path& made : {shared / "game", shared / "game/data"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(ModeOf(made), 02755u);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kNobody);
  }
  // Without the bit above it, no folder gets one.
  EXPECT_EQ(platform::fs::MakeFolders(outside.path() / "plain"), "");
  EXPECT_EQ(ModeOf(outside.path() / "plain"), 0755u);
}

struct Untrusted {
  const char* name;
  std::function<void(const stdfs::path& folder)> make;
  const char* why;  // in the line after the folder's name
};

// In a run as root, a folder below the root that another user may change is
// not walked into: nothing is made below it, and the line names it and who
// may change it. (A run that becomes the user of such a root never comes
// here as root.)
TEST(FolderMaker, ARunAsRootWalksIntoNoFolderAnotherUserMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
  const Untrusted cases[] = {
      {"another user's", [](const stdfs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0); },
       "user nobody (65534) may change it"},
      {"everyone's", [](const stdfs::path& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); },
       "everyone may change it"},
      {"a group's",
       [](const stdfs::path& folder) {
         ASSERT_EQ(::chown(folder.c_str(), 0, kNobody), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
       },
       "may change it"},
  };
  for (const Untrusted& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    const stdfs::path public_folder = root.path() / "drive_c/Users/Public";
    stdfs::create_directories(public_folder);
    c.make(public_folder);
    const mode_t before = ModeOf(public_folder);
    const std::string why = platform::fs::MakeFolders(public_folder / "Desktop");
    EXPECT_TRUE(why.starts_with(public_folder.string() + ": ")) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_FALSE(stdfs::exists(public_folder / "Desktop"));
    EXPECT_EQ(ModeOf(public_folder), before) << "a run as root changes no mode it judges";
  }
}

}  // namespace
}  // namespace folder_maker_test
