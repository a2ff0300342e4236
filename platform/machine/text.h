// UTF-8 <-> UTF-16 conversion for the platform layer. Never fails: malformed
// input becomes U+FFFD, one replacement per maximal bad subsequence.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Case folding for names that Windows compares without case (paths, registry
// keys and values): ASCII, Latin-1, Greek and Cyrillic capitals map to their
// small letters; every other code unit stands as it is.
char16_t ToLower(char16_t c);
std::u16string ToLower(std::u16string_view s);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform::text
