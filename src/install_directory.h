// The install, data and component folders of a run and the drive they go to:
// default names on a drive letter, the user's folders from the command line
// (normalised and created when missing), the disk space an app needs and the
// order of the candidate drives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/disk_util.h"

// Space an install needs when no app detail tells otherwise: 20 GiB.
inline constexpr uint64_t kDefaultDiskSpaceRequired = 21474836480ull;

// "L:\Program Files\Corvane\Nuvarel", "L:\Program Files\Corvane\NuvarelData"
// and the data folder joined with "Component".
std::u16string DefaultInstallDirectory(char16_t letter);
std::u16string DefaultDataDirectory(char16_t letter);
std::u16string DefaultComponentDirectory(char16_t letter);

// The bytes "disk_space_required" found in the app-detail reply: the first
// element of "apps" (array or object), its "ext_info" string, which holds a
// JSON object with the number. kDefaultDiskSpaceRequired on any failure,
// including a negative or non-finite number.
uint64_t ReadDiskSpaceRequired(std::string_view app_info_text);

// '/' to '\', lexical normal form, trailing '\' removed, a bare drive ("D:")
// given its root "D:\".
std::u16string NormalizeDirectory(std::u16string_view text);

// A drive path ("X:\..." or "X:/...") or a UNC/device path that exists, or
// that could be created now with its missing parents. A path that cannot be
// created leaves no folder behind. In a run as root, only a folder no other
// user may change (WhyRootMayNotUseFolders) is usable, and a link is never
// taken as the folder; `refused`, when given, then gets why a folder is not.
bool IsUsableDirectory(std::u16string_view text, std::string* refused = nullptr);

// In a run as root (euid 0: by now, a run whose root another user may change
// has become that user), empty when only root may change each of `folders`
// and every entry from / down to it (platform::access::JudgePath: no link,
// no ACL that lets another user or group write, no group or other write, a
// sticky folder only on the way). While a folder does not exist, the
// nearest folder above it that does is judged, and may be a sticky one
// (what root makes in it is root's alone). Otherwise, when someone besides
// root may change an entry there or a link stands on the way, one line
// naming the first such folder, the entry and who may change it ("the
// folder C:\Games cannot be used by a run as root: user alice (1000) may
// change it: ..."); a way that can hold no folder is left to the checks of
// folders. Empty in any other run: a user's run writes where the user may.
std::string WhyRootMayNotUseFolders(const std::vector<std::u16string>& folders);

// "[Root:D:/][Total:..][Free:..][System:N][SSD:Y][USB:N][Enough:Y]".
std::string DiskInfoToString(const base::DiskInfo& info);
// The entries joined with " | ".
std::string DiskInfoListToString(const std::vector<base::DiskInfo>& list);

// Best drive first: enough space, then solid-state, then not USB-attached,
// then more free bytes. Drives equal in all four keep their order.
void SortDiskInfoList(std::vector<base::DiskInfo>& list);
