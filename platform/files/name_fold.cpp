#include "platform/files/name_fold.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace platform::names {
namespace {

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

}  // namespace

std::string WindowsFold(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string folded(name);
    for (char& c : folded) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
  }
  // Decomposed first, so that a letter and its marks are cased apart from
  // each other, as the composed letter is; composed again at the end.
  const GText decomposed(g_utf8_normalize(name.data(), static_cast<gssize>(name.size()), G_NORMALIZE_NFD));
  if (!decomposed) return std::string(name);
  std::string upper;
  for (const gchar* p = decomposed.get(); *p; p = g_utf8_next_char(p)) {
    gchar bytes[6];
    const gint n = g_unichar_to_utf8(g_unichar_toupper(g_utf8_get_char(p)), bytes);
    upper.append(bytes, static_cast<size_t>(n));
  }
  const GText composed(g_utf8_normalize(upper.data(), static_cast<gssize>(upper.size()), G_NORMALIZE_NFC));
  return composed ? std::string(composed.get()) : upper;
}

}  // namespace platform::names
