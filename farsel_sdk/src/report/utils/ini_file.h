// Profile (.ini) files as text: reading one value and setting values, with
// the rules of the Windows profile functions the SDK's counter file was made
// for: section and key names match without regard to ASCII case, names and
// values are trimmed of blanks, a value in matching quotes loses them, lines
// beginning with ';' are comments, the first of duplicate sections or keys
// counts. Files are UTF-8 (a leading byte-order mark is skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::ini {

// The value of key in section of the profile text; nullopt when either is
// missing.
std::optional<std::u16string> FindValue(std::u16string_view text, std::u16string_view section, std::u16string_view key);

// The profile text with key set to value in section: an existing key line is
// replaced, a new key goes after the section's last non-blank line, a new
// section is appended at the end. Lines end with "\n".
std::u16string SetValue(std::u16string_view text, std::u16string_view section, std::u16string_view key,
                        std::u16string_view value);

// The file's text (empty when it is missing or unreadable).
std::u16string ReadFileText(const std::u16string& path);
// Replaces the file by the text through a temporary file in the same folder
// and a rename, so readers see the old or the new file, never half of one.
bool WriteFileText(const std::u16string& path, std::u16string_view text);

}  // namespace utils::ini
