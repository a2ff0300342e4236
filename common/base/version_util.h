// Dotted version numbers ("5.10.1399.1196").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// One part read as an unsigned decimal number the way strtoull reads it
// (leading white space and a sign accepted, stops at the first non-digit);
// nullopt for an empty text, no digits or a number out of range.
std::optional<uint64_t> ParseVersionPart(std::u16string_view text);

// 1 when a is the higher version, -1 when lower, 0 when equal. Parts are
// compared as numbers from the left; a part that is missing on one side counts
// as 0, so "3.0" is below "3.0.87.0" and equal to "3.0.0.0". A part that holds
// no number ("1..2") is below every number.
int32_t CompareVersion(std::u16string_view a, std::u16string_view b);

}  // namespace base
