/*
 * Checks how the texts of skin attributes become colours, numbers, sizes, rectangles, booleans and
 * alignments. Each parser gets a text and answers with a value or nullopt, so a bad text is told
 * apart from a valid zero. No state is shared between the tests.
 */
#include "platform/ui/core/attributes.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

// Blanks around a colour are ignored, but the digit count is strict: "#fff" is too short and
// "#1ff333333" has nine digits. "00000000" is a real, fully transparent colour, not a failure.
TEST(SkinValuesTest, ColoursAreReadInEveryFormSkinsUse) {
  const struct Case {
    const char* text;
    std::optional<Color> color;
  } cases[] = {
      {"#ff333333", 0xff333333},                               // #AARRGGBB
      {"#FFA9a9A9", 0xffa9a9a9},    {"#858585", 0xff858585},   // #RRGGBB is opaque
      {"0xff262626", 0xff262626},                              // 0xAARRGGBB
      {"0X80262626", 0x80262626},   {"ff4d4d4d", 0xff4d4d4d},  // bare AARRGGBB
      {"00000000", 0x00000000},     {" #ff0080ff ", 0xff0080ff}, {"#fff", std::nullopt},
      {"#1ff333333", std::nullopt}, {"#gg333333", std::nullopt}, {"0x", std::nullopt},
      {"##ff333333", std::nullopt}, {"red", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseColor(c.text), c.color);
  }
}

TEST(SkinValuesTest, NumbersSizesAndRectanglesAreReadWholeAndBounded) {
  EXPECT_EQ(attr::Int("42"), 42);
  EXPECT_EQ(attr::Int(" -3 "), -3);
  EXPECT_EQ(attr::Int("16384"), 16384);
  // 16384 is the largest number accepted, so 16385 fails. Trailing characters, fractions and
  // hexadecimal fail too, rather than giving the part that could be read.
  for (const char* bad : {"", "4x", "1.5", "16385", "99999999999", "--1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(attr::Int(bad), std::nullopt);
  }
  EXPECT_EQ(attr::SizeValue("664,480"), (Size{664, 480}));
  EXPECT_EQ(attr::SizeValue("664"), std::nullopt);
  EXPECT_EQ(attr::SizeValue("1,2,3"), std::nullopt);
  EXPECT_EQ(attr::RectValue("558, 2, 630, 30"), (Rect{558, 2, 630, 30}));
  for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,,3,4", "1,2,3,"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(attr::RectValue(bad), std::nullopt);
  }
  EXPECT_EQ(attr::Bool("true"), true);
  EXPECT_EQ(attr::Bool("false"), false);
  EXPECT_EQ(attr::Bool("1"), std::nullopt);
}

// A word replaces its own axis of `base`: "top" keeps the left alignment. "center" alone sets both
// axes, yet beside "top" it gives only the horizontal one. Two words for one axis, as in "left
// right", are rejected.
TEST(SkinValuesTest, AlignmentKeepsTheAxisATextLeavesOut) {
  const uint32_t base = kAlignLeft | kAlignVCenter;
  const struct Case {
    const char* text;
    std::optional<uint32_t> align;
  } cases[] = {
      {"center", kAlignCenter | kAlignVCenter},
      {"top", kAlignLeft | kAlignTop},
      {"right,bottom", kAlignRight | kAlignBottom},
      {"center top", kAlignCenter | kAlignTop},
      {"", base},
      {"left right", std::nullopt},
      {"middle", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attr::AlignValue(c.text, base), c.align);
  }
}

}  // namespace
}  // namespace platform::ui
