/*
 * Checks the two conversions against each other and against fixed results, then the handling of
 * malformed input and case folding.
 */
#include "platform/machine/text.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Text, RoundTripsValidText) {
  const std::string samples[] = {"", "plain", "Grüße", "安装程序", "emoji \xF0\x9F\x98\x80 end"};
  for (const auto& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  // The round trip would also pass if both directions shared a mistake, so this pins the surrogate
  // pair itself.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
}

TEST(Text, InvalidInputBecomesReplacement) {
  struct {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\xFFFD"
       "b"},
      {"\xC0\xAF", u"\xFFFD\xFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},            // encoded surrogate
      {"\xE4\xBD", u"\xFFFD"},                            // truncated
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
  };
  // The number of U+FFFD units shows how many bytes each rejection consumed.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.want);
  // A high surrogate at the end of the text has no partner to read.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(Text, CaseFolding) {
  EXPECT_TRUE(EqualsIgnoreCase(u"SOFTWARE\\Corvane", u"software\\CORVANE"));
  EXPECT_TRUE(EqualsIgnoreCase(u"\u00C4", u"\u00E4"));
  EXPECT_FALSE(EqualsIgnoreCase(u"a", u"b"));
}

}  // namespace
}  // namespace platform::text
