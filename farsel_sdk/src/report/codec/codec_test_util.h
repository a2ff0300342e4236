// Test helpers: bytes from hex text and back.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace codec::testing_hex {

// "4C 90 01" -> the three bytes; blanks are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  std::string out;
  char part[4];
  for (unsigned char c : bytes) {
    std::snprintf(part, sizeof part, "%02X ", c);
    out += part;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// An error text as the stream keeps it: at most 31 characters.
inline std::string Kept(std::string_view text) { return std::string(text.substr(0, 31)); }

}  // namespace codec::testing_hex
