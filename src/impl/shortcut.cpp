#include "src/impl/shortcut.h"

#include <map>
#include <optional>

#include "common/base/cmd_util.h"
#include "common/base/registry.h"
#include "common/env/mark_flag.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/log/logger.h"
#include "platform/desktop/shell.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/winpath.h"
#include "platform/process/process.h"
#include "src/impl/registration.h"

namespace {

namespace folders = platform::special_folders;

constexpr std::u16string_view kVariantSuffix = u"-手机版";

std::u16string LinkFileName(std::u16string_view title) {
  return std::u16string(title) + std::u16string(platform::shell::kLinkExtension);
}

bool WriteLinkInFolder(const std::optional<std::u16string>& folder, ShortcutInfo& info) {
  if (!folder) return false;
  info.link = platform::winpath::Join(*folder, info.link);
  if (platform::fs::Exists(info.link) && !IsOwnShortcut(info.link)) {
    // Someone else's file of that name stays; ours goes beside it. An
    // earlier link of the variant name is replaced by the rename.
    const std::u16string name = platform::winpath::FileName(info.link);
    info.link = platform::winpath::Join(
        *folder, platform::winpath::Stem(name) + std::u16string(kVariantSuffix) + platform::winpath::Extension(name));
  }
  return SaveShortcut(info);
}

// Writes the link in the folder of `csidl`. The login user's own link
// folders (machine.json's "xdg_link_folders": the host desktop and the
// applications folder of the menus) lie outside the root where the user's
// links and settings lead: they are reached, made when missing and written
// as that user (a run as root writes there only what the user could), and
// a fresh account's missing applications folder is made.
bool WriteLinkIn(int csidl, ShortcutInfo& info) {
  if (!folders::LinkFoldersAreTheUsers()) return WriteLinkInFolder(folders::FolderPath(csidl), info);
  const auto folder = folders::FolderPath((csidl & ~folders::kCsidlFlagCreate) | folders::kCsidlFlagDontVerify);
  if (!folder) return false;
  return platform::process::AsLoginUser(
      [&] { return folders::FolderStands(*folder, true) && WriteLinkInFolder(folder, info); });
}

}  // namespace

bool IsOwnShortcut(std::u16string_view link_path) {
  // A link that cannot be read is not taken for ours: replacing it could
  // destroy a file that was never a link of ours.
  const auto link = platform::shell::LoadLink(link_path);
  return link && link->target.find(u"Nuvarel") != std::u16string::npos;
}

bool SaveShortcut(const ShortcutInfo& info) {
  platform::shell::Link link;
  link.target = info.target;
  link.arguments = info.arguments;
  link.description = info.description;
  link.icon = info.icon;
  return platform::shell::SaveLink(info.link, link);
}

bool CreateDesktopShortcut(ShortcutInfo& info) {
  return WriteLinkIn(folders::kCsidlDesktop | folders::kCsidlFlagCreate, info);
}

bool CreateStartMenuShortcut(ShortcutInfo& info) { return WriteLinkIn(folders::kCsidlCommonPrograms, info); }

std::u16string GetShortcutTitle() {
  static const std::map<int32_t, std::u16string> titles = {{4, u"拾贝匣：小游戏盒子"}};
  const auto it = titles.find(GetClientType());
  return it != titles.end() ? it->second : std::u16string(kDefaultShortcutTitle);
}

void SaveLastLnk(std::u16string_view title) {
  if (!base::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetInstance().GetEnvKey() + u"\\Values", u"LastLnk", title)) {
    LogCallSite("[ERROR] LastLnk could not be written")();
  }
}

bool CreateShortcutLink(ShortcutWriter writer) {
  ShortcutInfo info;
  info.arguments = base::BuildCommandLine({{"launch-proc-name", "NuvarelStore.exe"}, {"from", "2"}});
  info.target = GetLauncherPath();
  const std::u16string title = GetShortcutTitle();
  info.link = LinkFileName(title);
  SaveLastLnk(title);
  return writer(info);
}

void CreateDesktopLink() {
  if (CreateShortcutLink(CreateDesktopShortcut)) MarkFlag(kDesktopLinkMark).Set();
}

bool CreateStartMenuLink() {
  ShortcutInfo info;
  info.arguments = base::BuildCommandLine({{"launch-proc-name", "NuvarelStore.exe"}, {"from", "4"}});
  info.link = LinkFileName(kDefaultShortcutTitle);
  info.target = GetLauncherPath();
  return CreateStartMenuShortcut(info);
}
