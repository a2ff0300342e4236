// Text conversions between UTF-8, UTF-16 (wide) and the ANSI code page, and
// the small text forms of bytes: upper-case hex, percent-encoding, Base64 and
// the text of a new GUID. None of them keeps state or logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// They never fail: malformed input (invalid UTF-8, unpaired surrogates)
// becomes U+FFFD. Embedded zero characters are converted like any other.
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

// Text in the emulated machine's ANSI code page ("ansi_code_page" in
// machine.json; 65001, UTF-8, when unset or not a code page the host can
// convert to). Characters the code page cannot hold become "?", unpaired
// surrogates become U+FFFD first. Never fails.
std::string WideToAnsi(std::u16string_view wide);
// Bytes in that code page to wide text; a byte sequence it cannot decode
// becomes U+FFFD. Never fails.
std::u16string AnsiToWide(std::string_view bytes);
// The code page WideToAnsi converts to.
int AnsiCodePage();

// Two characters per byte from "0123456789ABCDEF", high nibble first.
std::string ToHexUpper(const void* data, size_t size);
std::string ToHexUpper(std::string_view bytes);

// Percent-encoding of a URL component: letters, digits and "-._~" stay, every
// other byte becomes "%XX" (upper-case hex). Bytes are taken as given.
std::string UrlEncode(std::string_view bytes);

// Base64 of RFC 4648 section 4: standard alphabet, "=" padding, no breaks.
std::string Base64Encode(std::string_view bytes);
// Strict decoding: the length must be a multiple of 4, every character must
// be of the alphabet, "=" may only end the text (one or two of them). Empty
// input decodes to an empty string; malformed input to nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

// A new random (version 4) GUID as 36 characters, upper-case hex with
// hyphens after the 8th, 12th, 16th and 20th digit, no braces. The bytes come
// from the kernel's random source; if that fails, the all-zero GUID.
std::string NewGuidString();

}  // namespace base
