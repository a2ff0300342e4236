// The SDK's small utilities (namespace utils): UTF-8 checks and the UTF-8 /
// UTF-16 conversions, a UTF-8 text holder that refuses invalid text, folder
// creation and path clean-up, the user's application-data folder and the
// running executable's file name. The profile-file cache is ini_cache.h.
//
// Paths are host (POSIX) paths held as UTF-16 text: '/' is the only separator,
// a backslash is an ordinary character, and only absolute paths are created.
// Failures are results (false, empty text); only Utf8String throws, and only
// std::invalid_argument, which its users catch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// True when every sequence is well formed by the SDK's rule: one to four
// bytes, no encoded surrogates, nothing above U+10FFFF. The two-byte lead
// bytes 0xC0 and 0xC1 are accepted (so C0 80 is valid). The empty text is
// valid.
bool IsValidUtf8(std::string_view text);

// Steps through the text by the length its lead bytes announce (4 for
// 11110xxx, 3 for 1110xxxx, 2 for 110xxxxx, else 1) and counts the steps;
// a step cut short by the end of the text still counts.
size_t CountCodePoints(std::string_view text);

// A UTF-8 text with its number of code points. Assigning invalid text throws
// std::invalid_argument("Invalid UTF-8 string\n") and keeps the old text.
class Utf8String {
 public:
  Utf8String() = default;
  Utf8String& operator=(const std::string& text);
  Utf8String& operator=(const char* text);  // zero-terminated; null is empty

  const std::string& str() const { return text_; }
  size_t code_points() const { return code_points_; }

 private:
  std::string text_;
  size_t code_points_ = 0;
};

// Conversions between UTF-8 and UTF-16. A length of -1 means up to the
// terminating zero; a null text or another negative length gives empty text.
// Malformed input never fails: each maximal ill-formed subsequence of UTF-8
// and each unpaired surrogate becomes U+FFFD (so the overlong C0 80, which
// IsValidUtf8 accepts, becomes two of them).
std::u16string Utf8ToWide(const char* text, int length);
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(const char16_t* text, int length);
std::string WideToUtf8(std::u16string_view text);

// The text with every malformed sequence replaced by U+FFFD, as a round
// trip through UTF-16 would give it; valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

// Collapses every run of '/' into one '/'.
void NormalizePath(std::u16string& path);
// NormalizePath, then appends '/' unless the path ends with one (an empty
// path becomes "/"). Keeps the name the SDK's callers know it by.
void AddTrailingBackslash(std::u16string& path);

// Creates every missing folder of an absolute path, outermost first (mode
// 0700). False for an empty or relative path, or at the first level that
// cannot be made (a file in the way, no permission); levels already made
// stay. An existing folder, or one another process makes at the same time,
// counts as success.
bool CreateDirectoryRecursive(std::u16string_view path);
// CreateDirectoryRecursive of the text before the file path's last '/'.
bool CreateParentDirectory(std::u16string_view file_path);

// Whether the process, as root, serves a login user other than root: the
// kernel's login uid (/proc/self/loginuid), SUDO_UID or PKEXEC_UID names
// one. Its environment may then be that user's (sudo -E, su, pkexec).
bool ServesAnotherUser();
// A place the environment variable names, when the process may take it:
// any for a process of a user; for a process as root serving another user
// (ServesAnotherUser) none, so that its folders are root's own from the
// password database; for root's own session (euid 0 otherwise) only a
// place of root's alone. nullptr when not taken.
const char* EnvironmentPlace(const char* variable);

// The user's application-data folder, created when missing:
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the
// home folder from the password database when HOME is unset), each as
// EnvironmentPlace takes it: else its folder is below root's home of the
// password database. Empty when no
// such folder can be named or its path is not valid UTF-8.
std::u16string GetAppDataFolder();

// The file name (no folder) of the running executable; empty when it cannot
// be read.
std::u16string GetExeFileName();

// Host-path helpers of the SDK's own files (byte paths, not converted):
// An XDG base folder: the variable's value when it is an absolute path, else
// the home folder ($HOME, else the password database) joined with
// below_home; empty when there is no home folder. An elevated process
// takes a place of root's alone only (GetAppDataFolder).
std::string XdgBaseFolder(const char* variable, std::string_view below_home);
// The CreateDirectoryRecursive rules on a byte path.
bool MakeHostFolders(const std::string& absolute_path);
// The running executable's full path; empty when it cannot be read.
std::string ExePath();

}  // namespace utils
