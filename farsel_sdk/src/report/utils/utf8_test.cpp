/*
 * Checks the UTF-8 helpers with tables of byte strings, covering validity and counting, the
 * holder's assignment, and conversion in both directions. Validity and conversion are tested apart
 * because they treat C0 80 differently: the first accepts it, the second replaces it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "farsel_sdk/src/report/utils/farselutils.h"

namespace utils {
namespace {

// Counts are checked for invalid rows too, which pins down that counting goes by lead bytes alone:
// the cut E2 82 is one, while "a" and a stray 80 are two.
TEST(SdkUtf8, ValidityAndCodePoints) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
    size_t code_points;
  } cases[] = {
      {"empty", "", true, 0},
      {"ascii", "abc", true, 3},
      {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, 3},
      {"overlong C0 80 is accepted", "\xC0\x80", true, 1},
      {"encoded surrogate", "\xED\xA0\x80", false, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, 1},
      {"cut short", "\xE2\x82", false, 1},
      {"stray continuation", "a\x80", false, 2},
      {"F5 lead", "\xF5\x80\x80\x80", false, 1},
      {"E0 with a low second byte", "\xE0\x80\x80", false, 1},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 1},
      {"embedded zero", std::string("a\0b", 3), true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(CountCodePoints(c.bytes), c.code_points) << c.name;
  }
}

// The first text has six bytes but five code points, so a byte count would fail here. Both text
// and count must survive the refused assignment.
TEST(SdkUtf8, HolderRefusesInvalidTextAndKeepsTheOld) {
  Utf8String holder;
  holder = std::string("h\xC3\xA9llo");
  EXPECT_EQ(holder.code_points(), 5u);
  try {
    holder = "\xED\xA0\x80";
    FAIL() << "no error raised";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid UTF-8 string\n");
  }
  EXPECT_EQ(holder.str(), "h\xC3\xA9llo");
  EXPECT_EQ(holder.code_points(), 5u);
  // The cast selects the const char* overload, which treats null as empty text.
  holder = static_cast<const char*>(nullptr);
  EXPECT_EQ(holder.str(), "");
}

TEST(SdkUtf8, ConversionsReplaceMalformedSequences) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"plain", "abc", u"abc"},
      {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"overlong is two replacements", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"surrogate bytes, one per byte", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"cut sequence is one replacement", "\xE2\x82z", u"\uFFFDz"},
      {"lone continuation", "\x80", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.name;
    // Repairing in place must agree with going through UTF-16 and back, so both paths share the
    // same number of replacements per row.
    EXPECT_EQ(ReplaceInvalidUtf8(c.utf8), WideToUtf8(c.wide)) << c.name;
  }
  // The literals are split because a hexadecimal escape takes every hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(WideToUtf8(u"a\xD800"
                       u"b"),
            "a\xEF\xBF\xBD"
            "b");  // unpaired surrogate
  // A low surrogate before a high one forms no pair, so each is replaced separately.
  EXPECT_EQ(WideToUtf8(u"\xDC00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD");

  // Explicit lengths and -1 (up to the zero).
  EXPECT_EQ(Utf8ToWide("abc\0def", -1), u"abc");
  EXPECT_EQ(Utf8ToWide("abcdef", 2), u"ab");
  EXPECT_EQ(Utf8ToWide(nullptr, -1), u"");
  EXPECT_EQ(Utf8ToWide("abc", -2), u"");
  EXPECT_EQ(WideToUtf8(u"\u00E9x", -1), "\xC3\xA9x");
  EXPECT_EQ(WideToUtf8(u"\u00E9x", 1), "\xC3\xA9");
}

}  // namespace
}  // namespace utils
