// Folders of the emulated Windows user, all inside drive C: of the root;
// except, when machine.json sets "xdg_link_folders" to true, the folders that
// hold links: Desktop (CSIDL_DESKTOP, CSIDL_DESKTOPDIRECTORY) is then the
// login user's real desktop folder (XDG_DESKTOP_DIR of user-dirs.dirs, else
// ~/Desktop) and the start menu's Programs (CSIDL_PROGRAMS,
// CSIDL_COMMON_PROGRAMS) the user's applications folder
// ($XDG_DATA_HOME/applications), in their Windows form (Z:\...). The
// environment variables count only in a run as the login user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::special_folders {

// "C:\Users\<name>" of the login user.
std::u16string UserProfile();
// The user's temporary folder as the system reports it, with its trailing
// separator: "C:\Users\<name>\AppData\Local\Temp\". The folder exists.
std::u16string TempPath();

// CSIDL values the layer knows (Windows' numbering), and the two flags that
// may be or-ed into them.
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlPrograms = 0x0002;
inline constexpr int kCsidlPersonal = 0x0005;
inline constexpr int kCsidlStartMenu = 0x000B;
inline constexpr int kCsidlDesktopDirectory = 0x0010;
inline constexpr int kCsidlCommonStartMenu = 0x0016;
inline constexpr int kCsidlCommonPrograms = 0x0017;
inline constexpr int kCsidlCommonDesktopDirectory = 0x0019;
inline constexpr int kCsidlAppData = 0x001A;
inline constexpr int kCsidlLocalAppData = 0x001C;
inline constexpr int kCsidlCommonAppData = 0x0023;
inline constexpr int kCsidlWindows = 0x0024;
inline constexpr int kCsidlSystem = 0x0025;
inline constexpr int kCsidlProgramFiles = 0x0026;
inline constexpr int kCsidlProfile = 0x0028;
inline constexpr int kCsidlProgramFilesX86 = 0x002A;
inline constexpr int kCsidlFlagCreate = 0x8000;
inline constexpr int kCsidlFlagDontVerify = 0x4000;

// The special folder's Windows path without a trailing separator, as
// SHGetFolderPath gives it: nullopt for a CSIDL the layer does not know, and
// for a folder that does not exist unless the create flag (the folder is
// then created) or the don't-verify flag is given.
std::optional<std::u16string> FolderPath(int csidl);

// Whether machine.json sets "xdg_link_folders": the folders that hold links
// are then the login user's own, outside the root.
bool LinkFoldersAreTheUsers();

// Whether a folder stands at the Windows path `path`, made (with the
// folders missing above it) when `create`; walked by the folder maker
// either way, so a link on the way is refused.
bool FolderStands(std::u16string_view path, bool create);

}  // namespace platform::special_folders
