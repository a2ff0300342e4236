/*
 * Turns CSIDL numbers into Windows paths on the emulated drive C:. FolderPath parts the number
 * from its flags, has KnownFolder build the path as plain text without looking at the disk, and
 * then creates or checks the folder as the flags ask. Per-user paths are built on UserProfile, so
 * they follow the login user's name.
 */
#include "platform/special_folders.h"

#include "platform/fs.h"
#include "platform/root.h"
#include "platform/text.h"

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
    case kCsidlDesktopDirectory: return profile + u"\\Desktop";
    case kCsidlPrograms: return user_start + u"\\Programs";
    case kCsidlPersonal: return profile + u"\\Documents";
    case kCsidlStartMenu: return user_start;
    case kCsidlCommonStartMenu: return common_start;
    case kCsidlCommonPrograms: return common_start + u"\\Programs";
    case kCsidlCommonDesktopDirectory: return u"C:\\Users\\Public\\Desktop";
    case kCsidlAppData: return roaming;
    case kCsidlLocalAppData: return profile + u"\\AppData\\Local";
    case kCsidlCommonAppData: return u"C:\\ProgramData";
    case kCsidlWindows: return u"C:\\Windows";
    case kCsidlSystem: return u"C:\\Windows\\System32";
    case kCsidlProgramFiles: return u"C:\\Program Files";
    case kCsidlProfile: return profile;
    case kCsidlProgramFilesX86: return u"C:\\Program Files (x86)";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::u16string> FolderPath(int csidl) {
  // Flags are masked off first, since a number still carrying them would match no case. An unknown
  // number ends here, before the layout is touched.
  auto path = KnownFolder(csidl & 0xFF);
  if (!path) return std::nullopt;
  root::EnsureLayout();
  // Create wins when both flags are set, and a folder already there is no failure. With only the
  // don't-verify flag, the path returned may name nothing on disk.
  if (csidl & kCsidlFlagCreate) {
    if (!fs::CreateDirectories(*path, 0755)) return std::nullopt;
  } else if (!(csidl & kCsidlFlagDontVerify) && !fs::IsDirectory(*path)) {
    return std::nullopt;
  }
  return path;
}

}  // namespace platform::special_folders
