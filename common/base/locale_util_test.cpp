/*
 * Checks the tag and the country code, first for locales pinned in machine.json and then for the
 * environment variables with no pin in place.
 */
#include "common/base/locale_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/scoped_root.h"

namespace base {
namespace {

// The empty, "C" and malformed names must give the default and not fall through to the environment
// of the machine running the test.
TEST(Locale, TagFromPinnedLocale) {
  testing_support::ScopedRoot root;
  struct {
    const char* locale;
    std::u16string tag, country;
  } cases[] = {
      {"zh_CN.UTF-8", u"zh-CN", u"CN"},
      {"en-us", u"en-US", u"US"},
      {"de_DE@euro", u"de-DE", u"DE"},
      {"es_419", u"es-419", u"419"},
      {"fr", u"fr-DEFAULT_VALUE", u"DEFAULT_VALUE"},
      {"C", u"DEFAULT_VALUE-DEFAULT_VALUE", u"DEFAULT_VALUE"},
      {"POSIX", u"DEFAULT_VALUE-DEFAULT_VALUE", u"DEFAULT_VALUE"},
      {"", u"DEFAULT_VALUE-DEFAULT_VALUE", u"DEFAULT_VALUE"},
      {"x1_ZZ", u"DEFAULT_VALUE-DEFAULT_VALUE", u"DEFAULT_VALUE"},
  };
  for (const auto& c : cases) {
    root.WriteMachineJson({{"locale", c.locale}});
    EXPECT_EQ(GetLocaleTag(), c.tag) << c.locale;
    EXPECT_EQ(GetLocaleCountryCode(), c.country) << c.locale;
  }
}

TEST(Locale, TagFromEnvironmentWhenNotPinned) {
  testing_support::ScopedRoot root;
  // Both outrank LANG, so a value inherited from the caller's shell would decide the result.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "pt_BR.UTF-8", 1);
  EXPECT_EQ(GetLocaleTag(), u"pt-BR");
  // LANG is still set here, which shows that LC_ALL wins.
  setenv("LC_ALL", "ja_JP", 1);
  EXPECT_EQ(GetLocaleTag(), u"ja-JP");
  unsetenv("LC_ALL");
  unsetenv("LANG");
  EXPECT_EQ(GetLocaleTag(), u"DEFAULT_VALUE-DEFAULT_VALUE");
}

}  // namespace
}  // namespace base
