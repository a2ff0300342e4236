// Desktop Entry files (the freedesktop.org launcher format, ".desktop"): the
// text of a launcher of type Application and its parser. Pure text work; the
// shell module (shell.h) maps them onto files and Windows paths.
//
// Writing follows the format's two layers of escaping: each argument of Exec
// is quoted by the Exec rules (double quotes around an argument with a
// reserved character, a backslash before '"', '`', '$' and '\' inside them,
// "%%" for a literal '%'), then the whole value by the string rules ("\\",
// "\n", "\t", "\r"). Reading undoes both, so Parse(Format(e)) gives e back.
// Reading is lenient where the format allows variants and strict about the
// structure: only the "[Desktop Entry]" group counts, its keys must be unique,
// Type must be "Application" and Exec must name a program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop_entry {

struct DesktopEntry {
  std::string name;               // Name (required; never empty when parsed)
  std::string comment;            // Comment; empty: not written
  std::string icon;               // Icon; empty: not written
  std::vector<std::string> exec;  // Exec: the program (host path) and its arguments

  bool operator==(const DesktopEntry&) const = default;
};

// The file's text. exec must not be empty.
std::string Format(const DesktopEntry& entry);
// nullopt when the text is not a launcher as described above. Field codes
// (%f, %U, ...) standing alone in Exec are dropped, as a launch without files
// drops them.
std::optional<DesktopEntry> Parse(std::string_view text);

// One argument quoted for Exec (before the string escaping of the value).
std::string QuoteExecArgument(std::string_view arg);

}  // namespace platform::desktop_entry
