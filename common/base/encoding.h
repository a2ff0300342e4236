// Text conversions between UTF-8, UTF-16 (wide) and the ANSI code page.
// They never fail: malformed input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

}  // namespace base
