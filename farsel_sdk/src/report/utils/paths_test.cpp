#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "testing/scoped_root.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

std::u16string Wide(const fs::path& path) { return Utf8ToWide(path.string()); }

TEST(SdkPaths, NormaliseAndTrailingSeparator) {
  const struct {
    std::u16string in;
    std::u16string normalised;
    std::u16string trailing;
  } cases[] = {
      {u"/a//b///c", u"/a/b/c", u"/a/b/c/"},
      {u"//server/share", u"/server/share", u"/server/share/"},
      {u"/a/b/", u"/a/b/", u"/a/b/"},
      {u"a\\b", u"a\\b", u"a\\b/"},  // a backslash is an ordinary character
      {u"", u"", u"/"},
  };
  for (const auto& c : cases) {
    std::u16string path = c.in;
    NormalizePath(path);
    EXPECT_EQ(path, c.normalised);
    path = c.in;
    AddTrailingBackslash(path);
    EXPECT_EQ(path, c.trailing);
  }
}

TEST(SdkPaths, CreatesEveryMissingLevel) {
  ScopedRoot root;
  const fs::path base = root.path();
  EXPECT_TRUE(CreateDirectoryRecursive(Wide(base) + u"/a//b/c"));
  EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));
  struct stat st {};
  ASSERT_EQ(stat((base / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(CreateDirectoryRecursive(Wide(base) + u"/a/b"));  // already there

  EXPECT_TRUE(CreateParentDirectory(Wide(base) + u"/p/q/file.ini"));
  EXPECT_TRUE(fs::is_directory(base / "p" / "q"));
  EXPECT_FALSE(fs::exists(base / "p" / "q" / "file.ini"));
}

TEST(SdkPaths, RefusesRelativePathsAndStopsAtAFile) {
  ScopedRoot root;
  const fs::path cwd = fs::current_path();
  fs::current_path(root.path());
  EXPECT_FALSE(CreateDirectoryRecursive(u"rel/dir"));
  EXPECT_FALSE(CreateDirectoryRecursive(u""));
  EXPECT_FALSE(CreateParentDirectory(u"file.ini"));
  EXPECT_FALSE(fs::exists(root.path() / "rel"));
  fs::current_path(cwd);

  WriteHostFile(root.path() / "file", "x");
  EXPECT_FALSE(CreateDirectoryRecursive(Wide(root.path()) + u"/file/sub"));
  // A name too long for the file system fails after "made" was created;
  // levels made before a failure stay.
  EXPECT_FALSE(CreateDirectoryRecursive(Wide(root.path()) + u"/made/" + std::u16string(300, u'x') + u"/sub"));
  EXPECT_TRUE(fs::is_directory(root.path() / "made"));
}

TEST(SdkPaths, AppDataFolderFollowsXdg) {
  ScopedRoot root;
  const fs::path data = root.path() / "xdg-data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(GetAppDataFolder(), Wide(data));
  EXPECT_TRUE(fs::is_directory(data));  // made when missing

  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", root.path().c_str(), 1);
  EXPECT_EQ(GetAppDataFolder(), Wide(root.path() / ".local/share"));

  const fs::path not_utf8 = root.path() / "bad\xFFname";
  setenv("XDG_DATA_HOME", not_utf8.c_str(), 1);
  EXPECT_EQ(GetAppDataFolder(), u"");
  EXPECT_FALSE(fs::exists(not_utf8));
}

TEST(SdkPaths, ExecutableName) {
  EXPECT_EQ(GetExeFileName(), u"farsel_sdk_tests");
  EXPECT_EQ(fs::path(ExePath()).filename(), "farsel_sdk_tests");
}

}  // namespace
}  // namespace utils
