// Names as Windows compares them: one file name per folder whatever the
// letter case, and (as the user's own files are matched) whatever the
// Unicode form, composed (NFC) or decomposed (NFD). Two names with the same
// fold name one entry on the drive the engine runs on.
#pragma once

#include <string>
#include <string_view>

namespace platform::names {

// The fold of a UTF-8 name: composed, each character in its simple upper
// case. A name that is not UTF-8 is its own fold.
std::string WindowsFold(std::string_view name);

}  // namespace platform::names
