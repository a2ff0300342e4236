/*
 * Feeds fixed answers to ChooseInstallFolder and checks the outcome, the drive letter and the
 * install folder for NTFS, FAT, remote, absent and cancelled choices. The fixture gives each test
 * its own root with a machine description that lists the drives. Stub stands in for the folder
 * dialog, so no window is needed.
 */
#include "src/tool/install_path_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/files/fs.h"
#include "testing/scoped_root.h"

namespace install_path {
namespace {

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "drive_d");
    std::filesystem::create_directories(root_.path() / "drive_e");
    // E: is a vfat stick.
    root_.WriteMachineJson({{"drives",
                             {{"D", {{"type", "fixed"}, {"file_system", "NTFS"}}},
                              {"E", {{"type", "removable"}, {"file_system", "FAT32"}, {"usb", true}}}}}});
  }
  static FolderChooser Stub(std::optional<std::u16string> answer) {
    // The answer is captured by value, so the chooser stays valid after Stub has returned.
    return [answer] { return answer; };
  }
  testing_support::ScopedRoot root_;
};

TEST_F(Browse, AFolderOnAnNtfsDriveTakesTheProductSubfolder) {
  const auto result = ChooseInstallFolder(Stub(u"D:\\Games"));
  EXPECT_EQ(result.outcome, BrowseOutcome::kTaken);
  EXPECT_EQ(result.install_folder, u"D:\\Games\\Nuvarel");
  // The chosen folder is made when missing; the product folder is not.
  EXPECT_TRUE(platform::fs::IsDirectory(u"D:\\Games"));
  EXPECT_FALSE(platform::fs::Exists(u"D:\\Games\\Nuvarel"));
}

TEST_F(Browse, AFolderOnAFatStickGetsTheAdvice) {
  // The lower-case letter is deliberate input: "e:\Apps" must be reported as drive E, and the
  // advice text is built from that folded letter.
  const auto result = ChooseInstallFolder(Stub(u"e:\\Apps"));
  EXPECT_EQ(result.outcome, BrowseOutcome::kAdvice);
  EXPECT_TRUE(result.install_folder.empty());
  EXPECT_EQ(result.drive_letter, u'E');
  EXPECT_EQ(AdviceContent(result.drive_letter),
            "该目录所在的E盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
}

// A remote drive is no install target even when its volume reads as NTFS:
// Z: (the host's root) and a pinned network drive.
TEST_F(Browse, AFolderOnARemoteDriveGetsTheAdvice) {
  std::filesystem::create_directories(root_.path() / "drive_f" / "Share");
  // F: is remote but reads as NTFS, so the drive type, not the file system, has to bring the
  // refusal.
  root_.WriteMachineJson({{"drives", {{"F", {{"type", "remote"}, {"file_system", "NTFS"}}}}}});
  const struct {
    std::u16string folder;
    char16_t letter;
  } cases[] = {{platform::fs::ToWindowsPath(root_.path()), u'Z'}, {u"F:\\Share", u'F'}};
  for (const auto& c : cases) {
    const auto result = ChooseInstallFolder(Stub(c.folder));
    EXPECT_EQ(result.outcome, BrowseOutcome::kAdvice) << platform::fs::ToHostPath(c.folder)->string();
    EXPECT_TRUE(result.install_folder.empty());
    EXPECT_EQ(result.drive_letter, c.letter);
  }
}

TEST_F(Browse, CancelledOrUnusableChoicesChangeNothing) {
  EXPECT_EQ(ChooseInstallFolder(Stub(std::nullopt)).outcome, BrowseOutcome::kCancelled);
  EXPECT_EQ(ChooseInstallFolder(Stub(u"")).outcome, BrowseOutcome::kCancelled);
  // nullptr makes an empty std::function, which throws std::bad_function_call when called;
  // ChooseInstallFolder tests for it first and reports a cancelled choice.
  EXPECT_EQ(ChooseInstallFolder(nullptr).outcome, BrowseOutcome::kCancelled);
  // A drive the machine does not have.
  EXPECT_EQ(ChooseInstallFolder(Stub(u"Q:\\Games")).outcome, BrowseOutcome::kUnusable);
}

}  // namespace
}  // namespace install_path
