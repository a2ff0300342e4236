/*
 * Turns attribute text into typed values; the value readers answer nullopt for text they do not
 * accept. Sizes and rectangles are split at commas and every piece goes through the same integer
 * reader, so trimming, the optional plus sign and the coordinate limit hold for each component.
 * Colours and alignment words have scanners of their own. Nothing is kept between calls.
 */
#include "platform/ui/core/attributes.h"

#include <array>
#include <charconv>

namespace platform::ui {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "a,b,c" into exactly N numbers.
template <size_t N>
std::optional<std::array<int, N>> Numbers(std::string_view text) {
  std::array<int, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const size_t comma = text.find(',');
    // A comma must be missing on the last piece and only there: for two numbers, "5" fails in the
    // first round and "1,2,3" in the second.
    if ((comma == std::string_view::npos) != (i == N - 1)) return std::nullopt;
    auto value = attr::Int(text.substr(0, comma));
    if (!value) return std::nullopt;
    out[i] = *value;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::optional<Color> ParseColor(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('#')) {
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  }
  // Any other length is refused, so a three-digit shorthand is not read. Eight digits of four bits
  // also fill the 32-bit value exactly.
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up four bits: "#102030" gives 0x102030 and is returned as
    // 0xff102030, while eight digits bring their own alpha in the top byte.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  // Six digits carry no alpha: the colour is opaque.
  return text.size() == 6 ? 0xff000000u | value : value;
}

namespace attr {

std::optional<int> Int(std::string_view text) {
  text = Trim(text);
  // from_chars accepts a minus sign but no plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12px"; ec covers text without digits and numbers
  // too big for an int.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < -kMaxCoordinate || value > kMaxCoordinate) return std::nullopt;
  return value;
}

std::optional<bool> Bool(std::string_view text) {
  text = Trim(text);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<Size> SizeValue(std::string_view text) {
  auto n = Numbers<2>(text);
  if (!n) return std::nullopt;
  return Size{(*n)[0], (*n)[1]};
}

std::optional<Rect> RectValue(std::string_view text) {
  auto n = Numbers<4>(text);
  if (!n) return std::nullopt;
  return Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
}

std::optional<uint32_t> AlignValue(std::string_view text, uint32_t base) {
  constexpr uint32_t kHorizontal = kAlignLeft | kAlignCenter | kAlignRight;
  constexpr uint32_t kVertical = kAlignTop | kAlignVCenter | kAlignBottom;
  uint32_t horizontal = 0;
  uint32_t vertical = 0;
  while (!text.empty()) {
    // Separators next to each other, as in "left, top", yield empty words, which are skipped
    // below.
    const size_t end = text.find_first_of(" ,");
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (word.empty()) continue;
    uint32_t* axis = &horizontal;
    uint32_t bit;
    if (word == "left") {
      bit = kAlignLeft;
    } else if (word == "center") {
      bit = kAlignCenter;
    } else if (word == "right") {
      bit = kAlignRight;
    } else if (word == "top") {
      axis = &vertical, bit = kAlignTop;
    } else if (word == "vcenter") {
      axis = &vertical, bit = kAlignVCenter;
    } else if (word == "bottom") {
      axis = &vertical, bit = kAlignBottom;
    } else {
      return std::nullopt;
    }
    if (*axis && *axis != bit) return std::nullopt;  // "left right" says two things
    *axis = bit;
  }
  // Each axis falls back by itself: "right" over a base of left and vcenter gives right and
  // vcenter.
  return (horizontal ? horizontal : base & kHorizontal) | (vertical ? vertical : base & kVertical);
}

bool IsAbsoluteImagePath(std::string_view name) {
  if (name.starts_with('/') || name.starts_with("\\\\")) return true;
  // The slash after the colon is required, so "C:x.png" does not count as absolute.
  return name.size() >= 3 && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

}  // namespace attr
}  // namespace platform::ui
