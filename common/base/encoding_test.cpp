/*
 * Pins down the exact output of the conversions, including malformed input, embedded zeros and
 * code pages the host lacks. The code page test changes the machine's JSON between conversions and
 * expects the next call to follow it. The other tests need no such setup.
 */
#include "common/base/encoding.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/scoped_root.h"

namespace base {
namespace {

using testing_support::ScopedRoot;

TEST(Encoding, Utf8AndWideRoundTripWithZerosAndBadInput) {
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(WideToUtf8(u""), "");
  // The explicit length carries the embedded zero; a plain literal would end at it.
  EXPECT_EQ(Utf8ToWide(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
  EXPECT_EQ(WideToUtf8(std::u16string_view(u"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(Utf8ToWide("\xC3\xBC\xF0\x9F\x98\x80"), u"\u00FC\U0001F600");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            u"a\uFFFDb");
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t{0xD800}) + u"x"), "\xEF\xBF\xBDx");
}

TEST(Encoding, WideToAnsiFollowsTheMachineCodePage) {
  ScopedRoot root;
  const std::u16string text = u"K\u00FCche \u4E2D \u20AC";
  // Holds before any machine JSON is written, so this is the default.
  EXPECT_EQ(AnsiCodePage(), 65001);
  EXPECT_EQ(WideToAnsi(text), WideToUtf8(text));
  EXPECT_EQ(WideToAnsi(u""), "");

  struct {
    int code_page;
    std::string expected;
  } cases[] = {
      // Western: the CJK character has no place and becomes the default "?".
      {1252,
       "K\xFC"
       "che ? \x80"},
      // Simplified Chinese (GBK): all three have a place.
      {936,
       "K\xA8\xB9"
       "che \xD6\xD0 \x80"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the setting of the one before within the same root.
    root.WriteMachineJson({{"ansi_code_page", c.code_page}});
    EXPECT_EQ(AnsiCodePage(), c.code_page);
    EXPECT_EQ(WideToAnsi(text), c.expected) << c.code_page;
    // Only 936 can make the round trip: 1252 has already turned U+4E2D into "?".
    if (c.code_page == 936) {
      // And back, where the code page held every character.
      EXPECT_EQ(AnsiToWide(c.expected), text);
      // A lead byte without its trail byte cannot be decoded.
      EXPECT_EQ(AnsiToWide("a\x81"), u"a\uFFFD");
    }
    // An unpaired surrogate never fails the conversion.
    EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t{0xDC00}) + u"a"), "?a") << c.code_page;
  }
  // A code page the host cannot convert to falls back to UTF-8.
  root.WriteMachineJson({{"ansi_code_page", 4242}});
  // AnsiCodePage accepts 4242, as it is in range; the fallback happens later, when iconv_open
  // refuses the name.
  EXPECT_EQ(WideToAnsi(text), WideToUtf8(text));
  EXPECT_EQ(AnsiToWide(WideToUtf8(text)), text);
}

TEST(Encoding, HexAndUrlEncoding) {
  EXPECT_EQ(ToHexUpper(std::string_view("\x00\xAB", 2)), "00AB");
  EXPECT_EQ(ToHexUpper(""), "");
  struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xBC", "%C3%BC"},
      {std::string_view("\0+&=", 4), "%00%2B%26%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
}

TEST(Encoding, Base64Rfc4648VectorsAndStrictDecoding) {
  struct {
    std::string_view plain;
    std::string_view text;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64Encode(v.plain), v.text);
    EXPECT_EQ(Base64Decode(v.text), std::string(v.plain));
  }
  // Five bytes leave a final group of two, so this covers zeros and high bytes together with
  // single padding.
  const std::string binary("\x00\xFF\x00\x10\x80", 5);
  EXPECT_EQ(Base64Decode(Base64Encode(binary)), binary);
  // "Zg=" fails on its length. The others have a valid length and fail on a character: "Z==="
  // counts as two paddings, so its second "=" is still looked up, and "Zg==Zm9v" has its padding
  // before the last group.
  for (std::string_view bad : {"Zg=", "Zm9v!A==", "Z===", "=Zm9", "Zg==Zm9v", "Zm 9"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(Encoding, NewGuidStringIsFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const std::string guid = NewGuidString();
    ASSERT_EQ(guid.size(), 36u) << guid;
    for (size_t k = 0; k < guid.size(); ++k) {
      // Digit offsets 8, 12, 16 and 20, each moved on by the hyphens before it.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(guid[k], '-') << guid;
      } else {
        EXPECT_TRUE((guid[k] >= '0' && guid[k] <= '9') || (guid[k] >= 'A' && guid[k] <= 'F')) << guid;
      }
    }
    // Index 14 is the high digit of byte 6. The all-zero fallback would show "0" here and fail the
    // test.
    EXPECT_EQ(guid[14], '4') << guid;  // random GUIDs are version 4
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace base
