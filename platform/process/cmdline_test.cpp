/*
 * Checks the split against a table of lines, the join by splitting its result again, and the
 * reading of the process's own arguments.
 */
#include "platform/process/cmdline.h"

#include <gtest/gtest.h>

namespace platform::cmdline {
namespace {

TEST(CommandLine, SplitsByWindowsRules) {
  struct {
    std::u16string_view line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" --a=1", {u"C:\\Program Files\\x.exe", u"--a=1"}},
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},      // 3 backslashes + quote
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},  // 2 backslashes + closing quote
      {u"p C:\\dir\\", {u"p", u"C:\\dir\\"}},    // backslashes not before a quote
      {u"p \"\"", {u"p", u""}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"C:\\a\\b.exe\tx", {u"C:\\a\\b.exe", u"x"}},
  };
  for (const auto& c : cases) {
    // Narrowing each character for the failure message works because the table's lines are ASCII.
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.args) << std::string(c.line.begin(), c.line.end());
  }
}

// The first entry has a blank but no quote, so it takes the join's branch for program names; the
// others go through QuoteArgument.
TEST(CommandLine, QuotedArgumentsRoundTrip) {
  const std::vector<std::u16string> args = {
      u"C:\\Program Files\\Corvane\\NuvarelInstaller.exe",
      u"plain",
      u"",
      u"with blank",
      u"C:\\ends in backslash\\",
      u"C:\\no_blank\\",
      u"{\"json\":\"a\\\"b\",\"path\":\"C:\\\\x\"}",
      u"tab\there",
      u"\\\\server\\share",
      u"quote\"inside",
      u"\\\"",
  };
  EXPECT_EQ(SplitWindowsCommandLine(JoinCommandLine(args)), args);
}

TEST(CommandLine, CurrentArgumentsIncludeProgram) {
  const auto args = CurrentArguments();
  // Stops the test here when nothing was read, since the next line indexes the first argument.
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find(u"platform_tests"), std::u16string::npos);
}

}  // namespace
}  // namespace platform::cmdline
