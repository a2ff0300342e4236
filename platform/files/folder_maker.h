// The one maker of folders: the root's layout and every folder a run makes,
// in the root and outside it. A folder is made with the mode given, set with
// fchmod after mkdirat, never what the umask leaves of it (a root laid out
// under umask 000 would be everyone's). Below the root no link is ever
// followed: the walk goes down from the root's folder with openat and
// O_NOFOLLOW, one name at a time, and every folder on it, found or made, is
// judged (platform/access/who_may_change.h) for the run's user: one another
// user may change, a link, or what is no folder ends the walk with one
// phrase naming the entry and why, and nothing is made below it.
//
// Outside the root (an install folder the user named on Z:, the user's own
// desktop) the walk goes down from / the same way and follows no link
// either, whoever made it: a link there ends the walk with its phrase. The
// folders that stand there are the run's choice and are not judged (a run
// as root asks WhyRootMayNotWriteIn first, or writes there as the login
// user); only what is missing is made, with its mode set the same way. The
// way to the root itself is taken as the kernel resolves it: whose the root
// is was judged on that way at the start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform::fs {

// The mode of a folder made unless the caller asks for another.
inline constexpr mode_t kFolderMode = 0755;

// Makes `folder` (an absolute host path) and the folders missing above it,
// each with `mode` less group and other write. The root's own folder, and
// the folders missing above it, take 0755 in a run as root (the login
// user's programs look in) and 0700 otherwise (the user's own). A folder of
// the run's own user below the root that its group or others may write (an
// older root laid out under a wide umask) is given its mode back in a run
// that is not root's; a run as root only ever judges. Empty when a folder
// stands at `folder` then; else one phrase why not: the system's reason for
// a folder that could not be made or opened ("Permission denied"), or the
// entry below the root that is not taken and why ("/r/drive_c/ProgramData/
// Microsoft is a link to /x, which is not followed", "/r/drive_c/ProgramData:
// user alice (1000) may change it: ...").
std::string MakeFolders(const std::filesystem::path& folder, mode_t mode = kFolderMode);

// Told of each folder MakeFolders would not make for a caller that has no
// line of its own to give (fs::CreateDirectories, the layout): one line
// naming the folder and why. The default writes it on standard error; a
// program with a log sets one that logs it. Setting null restores the
// default; the previous one is returned.
using FolderNotice = void (*)(const std::string& line);
FolderNotice SetFolderNotice(FolderNotice notice);

// MakeFolders, telling the folder notice when it fails; true when a folder
// stands at `folder` then.
bool MakeFoldersTelling(const std::filesystem::path& folder, mode_t mode = kFolderMode);

// Outside its root a run as root writes only where no other user may lead
// it: empty when every folder from / down to `folder` (a host path; while
// it is not made yet, down to the nearest folder above it that stands) is
// root's alone and no link is on the way (access::JudgePath; a sticky
// folder counts on the way, what is found in it is judged by itself), or
// when the run is not root's (what it writes is its user's anyway). Else one
// phrase naming the entry at fault and who may change it. What root makes
// below such a folder is root's alone too, so nobody can change the way
// between this answer and the write.
// kFilesIn: root writes files in the folder (a sticky folder anyone may
// write, as /tmp, will do). kItsOwnFolder: root keeps the folder as its own
// (an install or data folder): it may be made in such a folder, never be
// one; a way that holds a file is left to the making to refuse.
enum class RootWrites { kFilesIn, kItsOwnFolder };
std::string WhyRootMayNotWriteIn(const std::filesystem::path& folder, RootWrites use = RootWrites::kFilesIn);

}  // namespace platform::fs

namespace platform::root {

// Makes the root and the standard tree of drive C: (Program Files,
// ProgramData with the common Start Menu, Windows\System32, Users\Public
// \Desktop, the login user's profile with AppData\Roaming, AppData\Local
// \Temp, Desktop and Start Menu) through MakeFolders; a folder it refuses is
// told to the folder notice once and the rest is still made. Idempotent;
// cheap after the first call for a given root. False when a folder could
// not be made.
bool EnsureLayout();

}  // namespace platform::root
