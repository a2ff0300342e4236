#include "common/base/encoding.h"

#include "platform/text.h"

namespace base {

std::u16string Utf8ToWide(std::string_view utf8) { return platform::text::Utf8ToUtf16(utf8); }

std::string WideToUtf8(std::u16string_view wide) { return platform::text::Utf16ToUtf8(wide); }

}  // namespace base
