// The installer's own file version, "{}.{}.{}.{}"; it is the project version
// the build was configured with.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kFallbackModuleVersion = "1.0.0.0";

// The version of the module holding this code; "1.0.0.0" when it has none.
std::string GetModuleVersion();

// Four dot-separated numbers of 0 to 65535 from a version text of one to four
// such numbers (missing ones are 0); "1.0.0.0" for anything else, an empty
// text included.
std::string FormatModuleVersion(std::string_view version);

}  // namespace base
