// Command lines for the programs the installer starts, and small text helpers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The value in quotation marks, escaped so that the started program's
// argument splitter gives it back unchanged, followed by one blank.
std::u16string QuoteCommandLineValue(std::string_view value);

// "--name "value" " for each option in ascending name order; empty for an
// empty map. Names are taken as they stand.
std::u16string BuildCommandLine(const std::map<std::string, std::string>& options);

// Every occurrence of `from` replaced by `to`, left to right; inserted text is
// never searched again. An empty `from` leaves the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The text cut at every delimiter, empty pieces included; an empty text gives
// no pieces. An empty delimiter gives the whole text as one piece.
std::vector<std::u16string> SplitString(std::u16string_view text, std::u16string_view delimiter);

}  // namespace base
