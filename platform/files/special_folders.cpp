#include "platform/files/special_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"

namespace platform::special_folders {

std::u16string UserProfile() { return u"C:\\Users\\" + text::Utf8ToUtf16(root::LoginUserName()); }

std::u16string TempPath() {
  root::EnsureLayout();
  return UserProfile() + u"\\AppData\\Local\\Temp\\";
}

namespace {

std::optional<std::u16string> KnownFolder(int csidl) {
  const std::u16string profile = UserProfile();
  const std::u16string roaming = profile + u"\\AppData\\Roaming";
  const std::u16string user_start = roaming + u"\\Microsoft\\Windows\\Start Menu";
  const std::u16string common_start = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
  switch (csidl) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory:
      return profile + u"\\Desktop";
    case kCsidlPrograms:
      return user_start + u"\\Programs";
    case kCsidlPersonal:
      return profile + u"\\Documents";
    case kCsidlStartMenu:
      return user_start;
    case kCsidlCommonStartMenu:
      return common_start;
    case kCsidlCommonPrograms:
      return common_start + u"\\Programs";
    case kCsidlCommonDesktopDirectory:
      return u"C:\\Users\\Public\\Desktop";
    case kCsidlAppData:
      return roaming;
    case kCsidlLocalAppData:
      return profile + u"\\AppData\\Local";
    case kCsidlCommonAppData:
      return u"C:\\ProgramData";
    case kCsidlWindows:
      return u"C:\\Windows";
    case kCsidlSystem:
      return u"C:\\Windows\\System32";
    case kCsidlProgramFiles:
      return u"C:\\Program Files";
    case kCsidlProfile:
      return profile;
    case kCsidlProgramFilesX86:
      return u"C:\\Program Files (x86)";
    default:
      return std::nullopt;
  }
}

// An environment variable of the login user: only a run as that user has
// them (an elevated run may carry root's), and only absolute paths count.
std::optional<std::filesystem::path> UserEnvPath(const char* name) {
  if (root::LoginUid() != geteuid()) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::filesystem::path UserHome() { return UserEnvPath("HOME").value_or(root::LoginHomeDir()); }

// XDG_DESKTOP_DIR of user-dirs.dirs: "$HOME/..." or an absolute path, as
// xdg-user-dirs writes it; $HOME/Desktop otherwise.
std::filesystem::path XdgDesktopDir() {
  const std::filesystem::path home = UserHome();
  const auto config = UserEnvPath("XDG_CONFIG_HOME").value_or(home / ".config");
  // Dot files are often links into a repository of them: read through
  // links, but only a regular file (a FIFO there is never waited on).
  std::string content;
  if (!fs::host::ReadUserFile(config / "user-dirs.dirs", &content)) content.clear();
  std::istringstream file(content);
  std::string text;
  while (std::getline(file, text)) {
    const std::string_view line = text;
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    if (line.substr(0, kKey.size()) != kKey || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    const std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.substr(0, 6) == "$HOME/") return home / std::string(value.substr(6));
    if (value == "$HOME") return home;
    if (!value.empty() && value.front() == '/') return std::filesystem::path(std::string(value));
  }
  return home / "Desktop";
}

// With "xdg_link_folders" set in machine.json, the folders that hold links
// are the login user's real ones, where the desktop shows them: the desktop
// folder and the applications folder of the menus.
std::optional<std::u16string> XdgLinkFolder(int csidl) {
  if (!LinkFoldersAreTheUsers()) return std::nullopt;
  switch (csidl) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory:
      return fs::ToWindowsPath(XdgDesktopDir());
    case kCsidlPrograms:
    case kCsidlCommonPrograms:
      return fs::ToWindowsPath(UserEnvPath("XDG_DATA_HOME").value_or(UserHome() / ".local" / "share") / "applications");
    default:
      return std::nullopt;
  }
}

}  // namespace

bool LinkFoldersAreTheUsers() {
  const auto facts = machine::Facts();
  auto it = facts.find("xdg_link_folders");
  return it != facts.end() && it->is_boolean() && it->get<bool>();
}

bool FolderStands(std::u16string_view path, bool create) {
  // A folder that stands is still walked by the maker, which takes no link
  // and, below the root, no folder another user may change: what is written
  // into it then lands where it names.
  if (create) return fs::CreateDirectories(path, 0755);
  return fs::IsDirectory(path) && fs::CreateDirectories(path, 0755);
}

std::optional<std::u16string> FolderPath(int csidl) {
  auto path = XdgLinkFolder(csidl & 0xFF);
  if (!path) path = KnownFolder(csidl & 0xFF);
  if (!path) return std::nullopt;
  root::EnsureLayout();
  const bool create = (csidl & kCsidlFlagCreate) != 0;
  if ((create || !(csidl & kCsidlFlagDontVerify)) && !FolderStands(*path, create)) return std::nullopt;
  return path;
}

}  // namespace platform::special_folders
