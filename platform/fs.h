// The drive map: Windows-form paths of the emulated machine to host paths and
// back, like a Wine prefix. C: is <root>/drive_c, Z: is the host's "/", and
// further letters come from machine.json ("drives": {"D": {"path": ...}}; a
// relative path is taken below the root, a missing one is <root>/drive_d).
// Only this module turns a Windows path into something the host can open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// Host folder of a drive letter (either case); nullopt for a drive the
// machine does not have.
std::optional<std::filesystem::path> DriveHostFolder(char16_t letter);
// The machine's drive letters in order, upper case, C and Z included.
std::vector<char16_t> DriveLetters();

// Host path of an absolute Windows path ("C:\x", "\\?\C:\x"); nullopt for
// relative, UNC and device paths and for unknown drives. ".." never climbs
// above the drive's root. A component that does not exist with the given
// case is matched without case against the folder's entries, as Windows
// would find it.
std::optional<std::filesystem::path> ToHostPath(std::u16string_view win_path);
// Windows form of a host path: below a drive's folder it is that drive (the
// deepest match wins), anything else is Z:. Relative host paths are taken
// from the current folder.
std::u16string ToWindowsPath(const std::filesystem::path& host_path);

// File operations on Windows paths. None follows a symbolic link in the last
// component; a path that does not map answers false or nullopt.
bool Exists(std::u16string_view win_path);
bool IsDirectory(std::u16string_view win_path);
bool IsRegularFile(std::u16string_view win_path);
bool IsSymlink(std::u16string_view win_path);
std::optional<uint64_t> FileSize(std::u16string_view win_path);
// Creates the folder and missing parents with the given mode (less umask).
bool CreateDirectories(std::u16string_view win_path, mode_t mode = 0755);
// Removes a file, link or empty folder (a link itself, never its target).
bool Remove(std::u16string_view win_path);
// Removes a tree; links inside it are removed, never followed.
bool RemoveAll(std::u16string_view win_path);
bool Rename(std::u16string_view from, std::u16string_view to);
// open(2) on the mapped path with O_NOFOLLOW and O_CLOEXEC added; -1 (errno
// set) when the path does not map or the open fails.
int Open(std::u16string_view win_path, int flags, mode_t mode = 0644);
// Whole file into *out, refusing files larger than max_bytes. Only a regular
// file is read (a link is not followed); a FIFO, device or folder is a
// failure, found without blocking.
bool ReadFile(std::u16string_view win_path, std::string* out, uint64_t max_bytes = 64u << 20);
// Writes the file through a temporary sibling and a rename, so readers see
// the old or the new content, never a part.
bool WriteFileAtomic(std::u16string_view win_path, std::string_view data, mode_t mode = 0644);
// Names of a folder's entries (not "." and ".."); empty when not a folder.
std::vector<std::u16string> ListDirectory(std::u16string_view win_path);

}  // namespace platform::fs
