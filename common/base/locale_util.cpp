/*
 * Derives language and country names from a locale name such as "pt_BR.UTF-8". UserLocale()
 * chooses one source text, ParseLocaleName() splits and checks it, and OrDefault() replaces an
 * empty part. Nothing is cached: each public call reads the locale anew.
 */
#include "common/base/locale_util.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/encoding.h"
#include "platform/machine/machine.h"

namespace base {
namespace {

constexpr char16_t kDefaultValue[] = u"DEFAULT_VALUE";

struct LocaleNames {
  std::string language;
  std::string country;
};

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "zh_CN.UTF-8@mod", "zh-CN" or "zh": language of 2 or 3 letters, country of
// 2 letters or 3 digits. "C", "POSIX" and anything else give nothing.
LocaleNames ParseLocaleName(std::string_view name) {
  LocaleNames out;
  // The suffix goes first, as it may hold a separator itself: the "-" in "C.UTF-8" would otherwise
  // split the name.
  const size_t cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  const size_t sep = name.find_first_of("_-");
  const std::string_view lang = name.substr(0, sep);
  const std::string_view country = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
  if (lang.size() < 2 || lang.size() > 3) return out;
  for (char c : lang)
    if (!IsAsciiAlpha(c)) return out;
  if (lang == "C" || lang == "POSIX") return out;
  // Setting bit 0x20 lower-cases an ASCII letter, and clearing it below upper-cases one. Both are
  // correct only because the characters were checked to be letters.
  for (char c : lang) out.language.push_back(static_cast<char>(c | 0x20));
  bool letters = country.size() == 2;
  for (char c : country) letters = letters && IsAsciiAlpha(c);
  bool digits = country.size() == 3;
  for (char c : country) digits = digits && IsAsciiDigit(c);
  // A country of another shape is dropped but the language stays: "zh_Hans_CN" leaves "Hans_CN" as
  // country and gives just "zh".
  if (letters) {
    for (char c : country) out.country.push_back(static_cast<char>(c & ~0x20));
  } else if (digits) {
    out.country = std::string(country);
  }
  return out;
}

// machine.json "locale" pins the locale; else the environment's message
// locale (LC_ALL, LC_MESSAGES, LANG), the first one set and not empty.
LocaleNames UserLocale() {
  const auto facts = platform::machine::Facts();
  // A pinned string is final even when it parses to nothing; the environment is not asked then.
  if (auto it = facts.find("locale"); it != facts.end() && it->is_string()) {
    return ParseLocaleName(it->get<std::string>());
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // Likewise, LC_ALL=C hides a usable LANG.
    if (value && *value) return ParseLocaleName(value);
  }
  return {};
}

std::u16string OrDefault(const std::string& part) {
  return part.empty() ? std::u16string(kDefaultValue) : Utf8ToWide(part);
}

}  // namespace

std::u16string GetLocaleCountryCode() { return OrDefault(UserLocale().country); }

std::u16string GetLocaleTag() {
  const LocaleNames names = UserLocale();
  return OrDefault(names.language) + u"-" + OrDefault(names.country);
}

}  // namespace base
