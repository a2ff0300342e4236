// Text in a Windows ANSI code page read as UTF-8, for parameter values that
// are not valid UTF-8. Conversion goes through iconv ("CP<n>"); the output
// buffer grows as needed, so a code page whose characters take three UTF-8 bytes
// each never cuts the text. A byte sequence the code page cannot decode
// becomes U+FFFD, as the system's conversion without flags substitutes a
// default character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Farsel {

// The bytes in the code page as UTF-8; 0 and 65001 read them as UTF-8.
// nullopt when the host cannot convert from that code page.
std::optional<std::string> AnsiToUtf8(std::string_view bytes, int32_t code_page);

}  // namespace Farsel
