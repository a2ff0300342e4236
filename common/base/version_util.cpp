/*
 * Compares dotted versions part by part as numbers, and the first differing part decides.
 */
#include "common/base/version_util.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/cmd_util.h"
#include "common/base/encoding.h"

namespace base {

std::optional<uint64_t> ParseVersionPart(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string narrow = WideToUtf8(text);
  const char* begin = narrow.c_str();
  char* end = nullptr;
  // strtoull sets errno only on failure, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(value);
}

int32_t CompareVersion(std::u16string_view a, std::u16string_view b) {
  const std::vector<std::u16string> pa = SplitString(a, u".");
  const std::vector<std::u16string> pb = SplitString(b, u".");
  const size_t count = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < count; ++i) {
    const std::optional<uint64_t> x = i < pa.size() ? ParseVersionPart(pa[i]) : std::optional<uint64_t>(0);
    const std::optional<uint64_t> y = i < pb.size() ? ParseVersionPart(pb[i]) : std::optional<uint64_t>(0);
    if (x && y) {
      if (*x != *y) return *x > *y ? 1 : -1;
    } else if (x || y) {
      // Just one side has a number here: "1..2" against "1.0.2" compares nothing with 0 and gives
      // -1. When neither has one, the parts count as equal and the loop goes on.
      return x ? 1 : -1;
    }
  }
  return 0;
}

}  // namespace base
