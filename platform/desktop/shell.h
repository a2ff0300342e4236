// The shell's links and notices on the emulated machine.
//
// A link is a Desktop Entry file (desktop_entry.h) with the extension
// kLinkExtension, so the desktop shows it as a launcher when its folder is
// one the desktop reads (see special_folders.h for the mapping of Desktop
// and the start menu). The link's name is its file name without extension;
// it starts the target, given as a Windows path and written as its host path,
// with the arguments of a Windows command line split as the target would
// split them.
//
// The association-changed notice has nobody to tell on Linux (no desktop
// reads the emulated registry); it is counted in the root instead, so tests
// and people can see that it was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell {

inline constexpr std::u16string_view kLinkExtension = u".desktop";

struct Link {
  std::u16string target;       // absolute Windows path of the program
  std::u16string arguments;    // Windows command line of its arguments
  std::u16string description;  // the comment; empty: none
  std::u16string icon;         // absolute Windows path of an icon file; empty: none
};

// Writes the link at link_path (an absolute Windows path). The text goes to a
// fresh sibling that is then renamed over link_path: a symbolic link standing
// there is replaced, never followed, and readers see the old file or the new
// one. The file is executable, as desktops ask of launchers they start.
// false when the target, the icon or link_path has no host path, or the write
// fails.
bool SaveLink(std::u16string_view link_path, const Link& link);

// The link at link_path; nullopt unless a regular file stands there (a
// symbolic link is not followed), at most 64 KiB, that is a launcher. The
// target is the Windows form of the program's host path (a program given
// without folder stays as written); the arguments are requoted by the
// Windows rules, so they split into the same vector as when written.
std::optional<Link> LoadLink(std::u16string_view link_path);

// SHChangeNotify(SHCNE_ASSOCCHANGED): one more association-changed notice.
void NotifyAssociationChanged();
// Notices sent under the current root, by every process.
uint64_t AssociationChangeCount();

}  // namespace platform::shell
