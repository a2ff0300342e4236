#include "platform/files/special_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files/fs.h"
#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace platform::special_folders {
namespace {

TEST(SpecialFoldersTest, FoldersOfTheDriveMap) {
  testing_support::ScopedRoot root;
  const std::u16string profile = UserProfile();
  const std::pair<int, std::u16string> cases[] = {
      {kCsidlDesktop, profile + u"\\Desktop"},
      {kCsidlAppData, profile + u"\\AppData\\Roaming"},
      {kCsidlAppData | kCsidlFlagCreate, profile + u"\\AppData\\Roaming"},
      {kCsidlProfile, profile},
      {kCsidlProgramFiles, u"C:\\Program Files"},
      {kCsidlCommonPrograms, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {kCsidlSystem, u"C:\\Windows\\System32"},
  };
  for (const auto& [csidl, path] : cases) {
    EXPECT_EQ(FolderPath(csidl), path) << csidl;
    EXPECT_TRUE(fs::IsDirectory(path));
  }
  EXPECT_FALSE(FolderPath(0x3F).has_value());
}

TEST(SpecialFoldersTest, MissingFolderFailsUnlessCreatedOrNotVerified) {
  testing_support::ScopedRoot root;
  const std::u16string documents = UserProfile() + u"\\Documents";
  EXPECT_FALSE(FolderPath(kCsidlPersonal).has_value());
  EXPECT_EQ(FolderPath(kCsidlPersonal | kCsidlFlagDontVerify), documents);
  EXPECT_FALSE(fs::Exists(documents));
  EXPECT_EQ(FolderPath(kCsidlPersonal | kCsidlFlagCreate), documents);
  EXPECT_TRUE(fs::IsDirectory(documents));
  EXPECT_EQ(FolderPath(kCsidlPersonal), documents);
}

// Links can go where the desktop shows them: the login user's real desktop
// and applications folders, by machine setting only.
TEST(SpecialFoldersTest, LinkFoldersMapToTheUsersDesktopFoldersWhenTheMachineSaysSo) {
  testing_support::ScopedRoot root;
  const auto home = root.path() / "home";
  const auto data = root.path() / "data";
  const auto config = root.path() / "config";
  std::filesystem::create_directories(home / "Schreibtisch");
  std::filesystem::create_directories(home / "Desktop");
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::u16string profile = UserProfile();

  // Off unless set: the emulated folders inside drive C:.
  EXPECT_EQ(FolderPath(kCsidlDesktop), profile + u"\\Desktop");
  root.WriteMachineJson({{"xdg_link_folders", false}});
  EXPECT_EQ(FolderPath(kCsidlCommonPrograms), u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");

  root.WriteMachineJson({{"xdg_link_folders", true}});
  EXPECT_EQ(FolderPath(kCsidlDesktop), fs::ToWindowsPath(home / "Desktop"));
  testing_support::WriteHostFile(config / "user-dirs.dirs",
                                 "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                 "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  const std::u16string desktop = fs::ToWindowsPath(home / "Schreibtisch");
  EXPECT_EQ(desktop.substr(0, 3), u"Z:\\");
  EXPECT_EQ(FolderPath(kCsidlDesktop), desktop);
  EXPECT_EQ(FolderPath(kCsidlDesktopDirectory | kCsidlFlagCreate), desktop);
  EXPECT_EQ(FolderPath(kCsidlCommonPrograms), fs::ToWindowsPath(data / "applications"));
  EXPECT_EQ(FolderPath(kCsidlPrograms), fs::ToWindowsPath(data / "applications"));
  // Other folders stay in the emulated profile.
  EXPECT_EQ(FolderPath(kCsidlAppData), profile + u"\\AppData\\Roaming");
  // A missing folder is still a failure unless created.
  std::filesystem::remove(data / "applications");
  EXPECT_FALSE(FolderPath(kCsidlCommonPrograms).has_value());
}

// The user's folder settings are the user's own file, often a link into a
// repository of dot files: a link to one is read through. Anything else at
// its path (a FIFO would hold the reader for good, /dev/zero would never
// end) is not read, and the desktop is the default one.
TEST(SpecialFoldersTest, OnlyAUserFoldersFileThatIsOneIsRead) {
  testing_support::ScopedRoot root;
  const auto home = root.path() / "home";
  const auto config = root.path() / "config";
  std::filesystem::create_directories(home / "Schreibtisch");
  std::filesystem::create_directories(home / "Desktop");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  root.WriteMachineJson({{"xdg_link_folders", true}});
  const auto file = config / "user-dirs.dirs";
  for (const testing_support::Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::Make(kind, file);
    const auto desktop = testing_support::WithoutHanging(file, [] { return FolderPath(kCsidlDesktop); });
    EXPECT_EQ(desktop, fs::ToWindowsPath(home / "Desktop"));
  }
  std::filesystem::remove(file);
  testing_support::WriteHostFile(root.path() / "dotfiles" / "user-dirs.dirs",
                                 "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  std::filesystem::create_symlink(root.path() / "dotfiles" / "user-dirs.dirs", file);
  EXPECT_EQ(FolderPath(kCsidlDesktop), fs::ToWindowsPath(home / "Schreibtisch"));
}

}  // namespace
}  // namespace platform::special_folders
