// The browse button of the custom install card: asks a folder chooser for a
// folder and decides what becomes of it. The install goes into the chosen
// folder's "Nuvarel" subfolder when the folder's drive is a local NTFS or
// ReFS volume; another file system or a remote drive (Z:, the host's own
// tree, among them) gets the "removeable_tip_card" advice and the previous
// folder stays. The chooser is a seam: the window passes the system's folder
// dialog, tests a stub.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace install_path {

// The chosen folder in Windows form; none when the chooser was cancelled or
// the choice has no file-system path.
using FolderChooser = std::function<std::optional<std::u16string>()>;

enum class BrowseOutcome {
  kCancelled,  // nothing chosen: nothing changes
  kUnusable,   // not a folder and not creatable: nothing changes
  kTaken,      // install_folder is the new install folder
  kAdvice,     // show the advice box; nothing changes
};

struct BrowseResult {
  BrowseOutcome outcome = BrowseOutcome::kCancelled;
  std::u16string install_folder;  // kTaken
  char16_t drive_letter = 0;      // kTaken and kAdvice: the chosen folder's drive
};

BrowseResult ChooseInstallFolder(const FolderChooser& chooser);

// The advice box of a drive that is not NTFS or ReFS.
inline constexpr std::string_view kAdviceTitle = "安装建议";
inline constexpr std::string_view kAdviceConfirm = "确定";
std::string AdviceContent(char16_t drive_letter);

}  // namespace install_path
