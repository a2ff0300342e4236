#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// Runs `check` in a child of the test that has become `uid` (0: stays
// root's, as a run that keeps root); its answer.
bool AsUser(uid_t uid, const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
      _exit(2);
    }
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user's own run follows XDG_DATA_HOME, else HOME; a run that keeps root
// follows neither when the login user's environment names a link of the
// user's to a folder of root's: its folder is below root's home.
TEST(SdkPaths, AppDataFolderFollowsXdgOnlyInTheProcesssOwnEnvironment) {
  constexpr uid_t kUser = 65534;  // nobody
  ScopedRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  const fs::path users = root.path() / "user";
  const fs::path roots_only = root.path() / "root-only";
  fs::create_directories(users);
  fs::create_directories(roots_only);
  fs::permissions(roots_only, fs::perms(0700));
  fs::create_symlink(roots_only, users / "data");
  ASSERT_EQ(chown(users.c_str(), kUser, kUser), 0);
  ASSERT_EQ(lchown((users / "data").c_str(), kUser, kUser), 0);
  const passwd* roots = getpwuid(0);
  ASSERT_NE(roots, nullptr);

  setenv("XDG_DATA_HOME", (users / "own").c_str(), 1);
  setenv("HOME", users.c_str(), 1);
  if (geteuid() == 0) {
    EXPECT_TRUE(AsUser(kUser, [&] { return GetAppDataFolder() == Wide(users / "own"); }));
  } else {
    EXPECT_EQ(GetAppDataFolder(), Wide(users / "own"));
  }
  unsetenv("XDG_DATA_HOME");
  if (geteuid() != 0) {
    EXPECT_EQ(GetAppDataFolder(), Wide(users / ".local/share"));
    return;  // the rest needs root
  }
  EXPECT_TRUE(AsUser(kUser, [&] { return GetAppDataFolder() == Wide(users / ".local/share"); }));
  setenv("XDG_DATA_HOME", (users / "data").c_str(), 1);
  EXPECT_TRUE(AsUser(0, [&] { return GetAppDataFolder() == Wide(fs::path(roots->pw_dir) / ".local/share"); }));
  // Root serving another user (sudo -E) takes not even a folder of root's
  // alone from the environment, which is that user's.
  setenv("XDG_DATA_HOME", roots_only.c_str(), 1);
  setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
  EXPECT_TRUE(AsUser(0, [&] { return GetAppDataFolder() == Wide(fs::path(roots->pw_dir) / ".local/share"); }));
  unsetenv("SUDO_UID");

  const fs::path not_utf8 = users / "bad\xFFname";
  setenv("XDG_DATA_HOME", not_utf8.c_str(), 1);
  EXPECT_TRUE(AsUser(kUser, [&] { return GetAppDataFolder().empty(); }));
  EXPECT_FALSE(fs::exists(not_utf8));
}

TEST(SdkPaths, ExecutableName) {
  EXPECT_EQ(GetExeFileName(), u"farsel_sdk_tests");
  EXPECT_EQ(fs::path(ExePath()).filename(), "farsel_sdk_tests");
}

}  // namespace
}  // namespace utils
