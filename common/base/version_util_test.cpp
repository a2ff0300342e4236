/*
 * Table tests for comparing versions and for reading a single part, including missing parts, parts
 * without a number and the limits of 64 bits.
 */
#include "common/base/version_util.h"

#include <gtest/gtest.h>

#include "common/base/encoding.h"

namespace base {
namespace {

// Most unequal pairs also appear swapped, to check that the sign flips. 5.10 above 5.9 fails if
// parts are compared as text, and the last row fails if they pass through a double.
TEST(CompareVersion, Table) {
  struct {
    std::u16string a, b;
    int32_t result;
  } cases[] = {
      {u"10.0.0.0", u"9.9.9.9", 1},
      {u"3.0.87.0", u"3.0.87.0", 0},
      {u"3.0.86.9", u"3.0.87.0", -1},
      {u"3.0.91.0", u"3.0.87.0", 1},
      // A missing part counts as 0, on either side.
      {u"3.0", u"3.0.87.0", -1},
      {u"3.0.87.0", u"3.0", 1},
      {u"3.0", u"3.0.0.0", 0},
      {u"3.0.0.0", u"3.0", 0},
      {u"3.0.0.1", u"3", 1},
      {u"", u"0.0", 0},
      {u"", u"1", -1},
      {u"1", u"", 1},
      // A part without a number is below every number, a missing part too.
      {u"1..2", u"1.0.2", -1},
      {u"1.0.2", u"1..2", 1},
      {u"1.x", u"1", -1},
      {u"1.x", u"1.y", 0},
      {u"5.10.1399.1196", u"5.9.9999.9999", 1},
      {u"18446744073709551615", u"18446744073709551614", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << WideToUtf8(c.a) << " vs " << WideToUtf8(c.b);
  }
}

TEST(ParseVersionPart, ReadsLikeStrtoull) {
  struct {
    std::u16string text;
    // Optional, so that a part reading as 0 stays distinct from one with no number.
    std::optional<uint64_t> number;
  } cases[] = {
      {u"", std::nullopt},
      {u"0", 0},
      {u"1399", 1399},
      {u" 7", 7},
      {u"+7", 7},
      {u"12abc", 12},
      {u"abc", std::nullopt},
      {u"18446744073709551615", UINT64_MAX},
      {u"18446744073709551616", std::nullopt},
  };
  // 18446744073709551615 is the largest uint64_t; one more must give nullopt, not the clamped
  // maximum.
  for (const auto& c : cases) EXPECT_EQ(ParseVersionPart(c.text), c.number) << WideToUtf8(c.text);
}

}  // namespace
}  // namespace base
