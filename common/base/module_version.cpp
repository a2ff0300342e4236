/*
 * Brings a version text into four-part form, or falls back as a whole when a piece is unusable.
 */
#include "common/base/module_version.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace base {

std::string FormatModuleVersion(std::string_view version) {
  std::array<unsigned, 4> parts{};
  size_t count = 0;
  size_t pos = 0;
  // "<=" lets a trailing dot, or an empty text, yield one last empty piece, which is refused.
  while (pos <= version.size()) {
    const size_t dot = std::min(version.find('.', pos), version.size());
    const std::string_view piece = version.substr(pos, dot - pos);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The count is tested before the store below, so a fifth number cannot write past the array.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || value > 0xFFFF ||
        count == parts.size()) {
      return std::string(kFallbackModuleVersion);
    }
    parts[count++] = value;
    pos = dot + 1;
  }
  return fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]);
}

std::string GetModuleVersion() {
#ifdef NUVAREL_MODULE_VERSION
  return FormatModuleVersion(NUVAREL_MODULE_VERSION);
#else
  return std::string(kFallbackModuleVersion);
#endif
}

}  // namespace base
