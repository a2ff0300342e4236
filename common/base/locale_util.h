// The user's default locale as ISO names.
#pragma once

#include <string>

namespace base {

// ISO 3166 country name of the user's default locale ("CN"); "DEFAULT_VALUE"
// when the system names none.
std::u16string GetLocaleCountryCode();
// ISO 639 language name, "-", country name ("zh-CN"); each part is
// "DEFAULT_VALUE" when the system names none. Never empty.
std::u16string GetLocaleTag();

}  // namespace base
