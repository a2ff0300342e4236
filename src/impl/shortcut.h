// The links to the client's launcher on the desktop and in the start menu.
// A link is a launcher file of the platform's shell (platform/desktop/shell.h) named
// by its title; the desktop one is titled by client type and remembered as
// "LastLnk", the start-menu one always has the default title.
//
// A link of the same name is replaced only when it is ours: readable, and
// its target path contains "Nuvarel". Any other file there (a foreign link,
// one that cannot be read, a symbolic link, a folder) is left untouched and
// the link is written beside it as "<title>-手机版". Links are written to a
// sibling and renamed into place, never through a symbolic link.
//
// Callers: the installer window when a run completes, and the repair of an
// incomplete engine. Plain functions; none logs or throws.
#pragma once

#include <string>
#include <string_view>

// The description of one link, owned by the function that creates it.
struct ShortcutInfo {
  std::u16string target;       // the program the link starts
  std::u16string link;         // first the file name, then its full path
  std::u16string arguments;    // the command line passed to the target
  std::u16string description;  // the link's comment
  std::u16string icon;         // icon file; empty: none
};

// The once-flag set after a desktop link was written.
inline constexpr std::u16string_view kDesktopLinkMark = u"dider.sdk.desktop_link.mark";
inline constexpr std::u16string_view kDefaultShortcutTitle = u"岚舟拾贝匣-畅玩手机软件游戏";

// Whether the link at the path is ours (see above).
bool IsOwnShortcut(std::u16string_view link_path);
// Writes the link at info.link; true when it was written.
bool SaveShortcut(const ShortcutInfo& info);

// The two link writers: they complete info.link with their folder (the
// user's desktop, created when missing; the start menu's Programs folder),
// choose the variant name beside a link that is not ours, and write the
// link. false when the folder is not there or the link cannot be written.
bool CreateDesktopShortcut(ShortcutInfo& info);
bool CreateStartMenuShortcut(ShortcutInfo& info);

// The desktop link's title for the current client type.
std::u16string GetShortcutTitle();
// Keeps the title as "LastLnk" under the environment key's "Values".
void SaveLastLnk(std::u16string_view title);

using ShortcutWriter = bool (*)(ShortcutInfo&);
// A link to the launcher with --from "2", titled by GetShortcutTitle, written
// by the writer; the title is saved as "LastLnk" first, whatever follows.
bool CreateShortcutLink(ShortcutWriter writer);
// The desktop link; sets the once-flag when it was written.
void CreateDesktopLink();
// The start-menu link with --from "4" and the default title.
bool CreateStartMenuLink();
