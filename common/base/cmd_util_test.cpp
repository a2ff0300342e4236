/*
 * Sends option values through BuildCommandLine, places the result behind a quoted program path,
 * splits it by the Windows rules and compares what comes out with what went in. Tables of exact
 * strings also pin the quoting and option order, and the two text helpers have tables of their
 * own.
 */
#include "common/base/cmd_util.h"

#include <gtest/gtest.h>

#include "common/base/encoding.h"
#include "platform/process/cmdline.h"

namespace base {
namespace {

// What a started program sees: its argument vector after the Windows split.
std::vector<std::u16string> ChildArguments(const std::u16string& options) {
  // The path contains a blank, so it is quoted; it becomes element 0 and the options start at
  // element 1.
  return platform::cmdline::SplitWindowsCommandLine(u"\"C:\\Program Files\\child.exe\" " + options);
}

TEST(QuoteCommandLineValue, EveryValueArrivesUnchanged) {
  const std::string values[] = {
      "",
      "1",
      "plain",
      "C:\\a b\\",
      "C:\\no_blank\\",
      "C:\\dir\\\\",
      "say \"hi\"",
      "\\\"",
      "trailing quote\"",
      "\\\\server\\share\\",
      "{\"path\":\"C:\\\\Program Files\\\\x\",\"q\":\"a\\\"b\"}",
      "tab\there",
      "ünïcødé 中文",
      "--not-an-option",
  };
  for (const std::string& value : values) {
    const auto args = ChildArguments(BuildCommandLine({{"value", value}}));
    // An empty value must still produce a third argument, which it does because it is sent as a
    // pair of quotation marks.
    ASSERT_EQ(args.size(), 3u) << value;
    EXPECT_EQ(args[1], u"--value");
    EXPECT_EQ(WideToUtf8(args[2]), value);
  }
}

TEST(QuoteCommandLineValue, QuotedTexts) {
  struct {
    std::string value;
    std::u16string quoted;
  } cases[] = {
      {"", u"\"\" "},
      {"1", u"\"1\" "},
      // Backslashes are doubled only before the closing quote.
      {"C:\\a b\\", u"\"C:\\a b\\\\\" "},
      {"a\"b", u"\"a\\\"b\" "},
      {"a\\\"b", u"\"a\\\\\\\"b\" "},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteCommandLineValue(c.value), c.quoted) << c.value;
}

TEST(BuildCommandLine, OptionsInNameOrderEachQuotedAndFollowedByABlank) {
  EXPECT_EQ(BuildCommandLine({}), u"");
  EXPECT_EQ(BuildCommandLine({{"install", "1"}}), u"--install \"1\" ");
  // std::map compares names byte by byte, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(BuildCommandLine({{"b", "2"}, {"a", "x y"}, {"B", ""}}), u"--B \"\" --a \"x y\" --b \"2\" ");
  const auto args = ChildArguments(BuildCommandLine({{"path", "D:\\Games\\"}, {"silent", "1"}}));
  EXPECT_EQ(args, (std::vector<std::u16string>{u"C:\\Program Files\\child.exe", u"--path", u"D:\\Games\\", u"--silent",
                                               u"1"}));
}

// For "aaaa" with "aa" to "a", the match at 0 leaves "aaa"; the search resumes at 1, finds the
// second pair and ends with "aa".
TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct {
    std::string text, from, to, result;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"}, {"a.b.c", ".", "", "abc"}, {"abcabc", "bc", "X", "aXaX"}, {"", "a", "b", ""},
      {"xyz", "q", "r", "xyz"},     {"aaaa", "aa", "a", "aa"}, {"text", "", "r", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.result) << c.text;
}

// A delimiter at the end opens one more piece, so "a--b--" gives a, b and an empty piece.
TEST(SplitString, KeepsEmptyPieces) {
  struct {
    std::u16string text, delim;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {u"", u".", {}},
      {u"1.2.3", u".", {u"1", u"2", u"3"}},
      {u"1..2", u".", {u"1", u"", u"2"}},
      {u"1.", u".", {u"1", u""}},
      {u".", u".", {u"", u""}},
      {u"a--b--", u"--", {u"a", u"b", u""}},
      {u"abc", u".", {u"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, c.delim), c.pieces);
}

}  // namespace
}  // namespace base
