// Windows path algebra on UTF-16 strings. Nothing here touches the disk.
// Both '\' and '/' separate; results use '\'. Drive letters, UNC shares and
// the "\\?\" and "\\.\" device prefixes are understood; comparisons ignore case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::winpath {

enum class Kind {
  kRelative,       // "a\b"
  kDriveRelative,  // "C:a\b" (relative to the drive's current folder)
  kRootRelative,   // "\a\b" (the current drive's root)
  kAbsolute,       // "C:\a\b"
  kUnc,            // "\\server\share\a"
  kDevice,         // "\\?\C:\a", "\\?\UNC\server\share\a", "\\.\pipe\x"
};

bool IsSeparator(char16_t c);
Kind Classify(std::u16string_view path);
// Absolute means independent of any current folder: kAbsolute, kUnc, kDevice.
bool IsAbsolute(std::u16string_view path);

// "\\?\" or "\\.\" prefix removed; "\\?\UNC\server\share" becomes
// "\\server\share". Other paths are returned unchanged.
std::u16string StripDevicePrefix(std::u16string_view path);

// "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share", "\\.\pipe";
// empty for relative and root-relative paths.
std::u16string RootName(std::u16string_view path);
// RootName plus the separator that follows it, when there is one.
std::u16string Root(std::u16string_view path);

// Separators unified to '\' and repeated ones collapsed, "." removed, ".."
// resolved lexically (never above the root), the drive letter upper-cased.
// A trailing separator is kept when the input had one.
std::u16string Normalize(std::u16string_view path);

// b when b is absolute; RootName(a) + b when b is root-relative; else a and b
// with one separator between them.
std::u16string Join(std::u16string_view a, std::u16string_view b);
template <typename... Rest>
std::u16string Join(std::u16string_view a, std::u16string_view b, Rest&&... rest) {
  return Join(Join(a, b), std::forward<Rest>(rest)...);
}

// The path without its last component; the root stays the root.
// "C:\a\b" -> "C:\a", "C:\a" -> "C:\", "C:\" -> "C:\", "a" -> "".
std::u16string Parent(std::u16string_view path);
// The last component: "C:\a\b.txt" -> "b.txt"; "" for a root or a path that
// ends in a separator.
std::u16string FileName(std::u16string_view path);
// "b.tar.gz" -> "b.tar"; ".profile" -> ".profile".
std::u16string Stem(std::u16string_view path);
// "b.tar.gz" -> ".gz"; ".profile" -> ""; "b." -> ".".
std::u16string Extension(std::u16string_view path);
// The components after the root, empty ones skipped.
std::vector<std::u16string> Components(std::u16string_view path);

// A trailing separator appended unless there is one.
std::u16string WithTrailingSeparator(std::u16string_view path);
// Trailing separators removed, unless that would change the root ("C:\").
std::u16string WithoutTrailingSeparator(std::u16string_view path);

// Same path after normalisation, compared without case.
bool Equal(std::u16string_view a, std::u16string_view b);
// True when path is prefix itself or lies below it (normalised, without case).
bool IsWithin(std::u16string_view path, std::u16string_view prefix);

}  // namespace platform::winpath
