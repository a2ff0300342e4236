/*
 * Runs the chooser, makes the chosen folder if needed, then judges its drive; each early return
 * leaves the fields not yet reached at their defaults, so install_folder is filled on success
 * alone.
 */
#include "src/tool/install_path_choice.h"

#include <fmt/format.h>

#include "common/base/disk_util.h"
#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/system/disks.h"

namespace install_path {

BrowseResult ChooseInstallFolder(const FolderChooser& chooser) {
  BrowseResult result;
  const std::optional<std::u16string> chosen = chooser ? chooser() : std::nullopt;
  // An empty answer counts as cancelled, which also keeps the read of the first character below
  // valid.
  if (!chosen || chosen->empty()) return result;
  if (!platform::fs::IsDirectory(*chosen) && !platform::fs::CreateDirectories(*chosen)) {
    result.outcome = BrowseOutcome::kUnusable;
    return result;
  }
  char16_t letter = (*chosen)[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  result.drive_letter = letter;
  // A remote drive (Z:, the host's own tree) is no install target, whatever
  // its file system.
  const auto drive = platform::disks::Drive(letter);
  // The test for a missing drive comes first because the type is read through the optional.
  if (!drive || drive->type == platform::disks::DriveType::kRemote || !base::IsNtfsOrRefs(letter)) {
    result.outcome = BrowseOutcome::kAdvice;
    return result;
  }
  result.outcome = BrowseOutcome::kTaken;
  result.install_folder = JoinPath(*chosen, u"Nuvarel");
  return result;
}

std::string AdviceContent(char16_t drive_letter) {
  return fmt::format(
      "该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
      base::WideToUtf8(std::u16string(1, drive_letter)));
}

}  // namespace install_path
