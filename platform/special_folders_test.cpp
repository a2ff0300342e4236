/*
 * Checks FolderPath's lookup and its flags, each test on a ScopedRoot of its own.
 */
#include "platform/special_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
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
    // A failed lookup is caught here too, as an empty optional equals no path.
    EXPECT_EQ(FolderPath(csidl), path) << csidl;
    EXPECT_TRUE(fs::IsDirectory(path));
  }
  // 0x3F has no case in KnownFolder, so the lookup fails before any folder is checked.
  EXPECT_FALSE(FolderPath(0x3F).has_value());
}

TEST(SpecialFoldersTest, MissingFolderFailsUnlessCreatedOrNotVerified) {
  testing_support::ScopedRoot root;
  const std::u16string documents = UserProfile() + u"\\Documents";
  // The order matters: the unverified lookup must leave Documents missing, so that the create flag
  // is what makes it, and the plain lookup that fails here succeeds at the end.
  EXPECT_FALSE(FolderPath(kCsidlPersonal).has_value());
  EXPECT_EQ(FolderPath(kCsidlPersonal | kCsidlFlagDontVerify), documents);
  EXPECT_FALSE(fs::Exists(documents));
  EXPECT_EQ(FolderPath(kCsidlPersonal | kCsidlFlagCreate), documents);
  EXPECT_TRUE(fs::IsDirectory(documents));
  EXPECT_EQ(FolderPath(kCsidlPersonal), documents);
}

}  // namespace
}  // namespace platform::special_folders
