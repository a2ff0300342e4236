/*
 * Checks the option parser through its public interface: which arguments count as given, what
 * value is stored and which type can read it back. Most cases are rows of one table, each run
 * through the Parse helper on a newly built parser, so no row sees another's values. The remaining
 * tests build their own parser where registration order, the program argument or repeated parsing
 * matters.
 */
#include "platform/process/option_parser.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using platform::cmdline::parser;

// Three options, one of each type, as the installer registers them.
parser Parse(const std::vector<std::u16string>& options) {
  parser p;
  p.add<int32_t>(u"mode");
  p.add<uint64_t>(u"force-channel");
  p.add<std::u16string>(u"app-id");
  // Fills the program's place at index 0, which parse skips; without it the first option of every
  // case would be lost.
  std::vector<std::u16string> args{u"C:\\NuvarelInstaller.exe"};
  args.insert(args.end(), options.begin(), options.end());
  p.parse(args);
  return p;
}

// What one row expects: an empty member means the option must not count as given, while a set
// member means it must be given with exactly that value.
struct Expect {
  std::optional<int32_t> mode;
  std::optional<uint64_t> channel;
  std::optional<std::u16string> app;
};

TEST(OptionParser, ContractTable) {
  struct {
    const char* what;
    std::vector<std::u16string> args;
    Expect expect;
  } cases[] = {
      {"nothing", {}, {}},
      {"equals form", {u"--mode=2"}, {2, {}, {}}},
      {"space form", {u"--mode", u"2"}, {2, {}, {}}},
      {"word is unreadable", {u"--mode=two"}, {}},
      {"trailing junk is unreadable", {u"--mode=2x"}, {}},
      {"trailing blank is unreadable", {u"--mode=2 "}, {}},
      {"leading white space is read", {u"--mode= \t7"}, {7, {}, {}}},
      {"empty number is unreadable", {u"--mode="}, {}},
      {"negative int", {u"--mode=-5"}, {-5, {}, {}}},
      {"int limits", {u"--mode=2147483647", u"--force-channel=0"}, {2147483647, 0, {}}},
      {"int minimum", {u"--mode=-2147483648"}, {INT32_MIN, {}, {}}},
      {"int overflow is unreadable", {u"--mode=2147483648"}, {}},
      {"largest unsigned", {u"--force-channel=18446744073709551615"}, {{}, UINT64_MAX, {}}},
      {"unsigned overflow", {u"--force-channel=18446744073709551616"}, {}},
      {"negative unsigned is unreadable", {u"--force-channel=-1"}, {}},
      {"hex is unreadable", {u"--mode=0x10"}, {}},
      {"last as option without value", {u"--mode"}, {}},
      {"given twice, last wins", {u"--mode=1", u"--mode", u"2"}, {2, {}, {}}},
      {"last readable wins", {u"--mode=1", u"--mode=x"}, {1, {}, {}}},
      {"space form takes any next argument", {u"--app-id", u"--mode=2"}, {{}, {}, u"--mode=2"}},
      {"unreadable space value is still consumed", {u"--mode", u"--mode=3"}, {}},
      {"empty text with equals is given", {u"--app-id="}, {{}, {}, u""}},
      {"text keeps equals signs", {u"--app-id=a=b c"}, {{}, {}, u"a=b c"}},
      {"unregistered equals form skipped", {u"--launch-proc-name=x", u"--mode=1"}, {1, {}, {}}},
      {"unregistered space form: next argument is read on its own",
       {u"--launch-proc-name", u"NuvarelInstaller.exe", u"--mode", u"1"},
       {1, {}, {}}},
      {"unregistered followed by an option", {u"--launch-proc-name", u"--mode=4"}, {4, {}, {}}},
      {"single dash ignored", {u"-mode", u"2", u"-m=1"}, {}},
      {"bare words ignored", {u"mode=2", u"2"}, {}},
      {"name is case-sensitive", {u"--Mode=2"}, {}},
      {"double dash alone", {u"--", u"--=1", u"--mode=6"}, {6, {}, {}}},
      {"unicode text", {u"--app-id=岚舟"}, {{}, {}, u"岚舟"}},
  };
  for (const auto& c : cases) {
    // Puts the row's description into a failure message, since all rows share the same
    // expectations below.
    SCOPED_TRACE(c.what);
    const parser p = Parse(c.args);
    // Presence is checked for all three options in each row, so a value that lands in the wrong
    // option is caught too.
    EXPECT_EQ(p.is_given(u"mode"), c.expect.mode.has_value());
    EXPECT_EQ(p.is_given(u"force-channel"), c.expect.channel.has_value());
    EXPECT_EQ(p.is_given(u"app-id"), c.expect.app.has_value());
    if (c.expect.mode) {
      // Compares two optionals, so a missing value fails the expectation and nothing empty is
      // dereferenced.
      EXPECT_EQ(p.try_get<int32_t>(u"mode"), c.expect.mode);
    }
    if (c.expect.channel) {
      EXPECT_EQ(p.try_get<uint64_t>(u"force-channel"), c.expect.channel);
    }
    if (c.expect.app) {
      EXPECT_EQ(p.try_get<std::u16string>(u"app-id"), c.expect.app);
    }
  }
}

TEST(OptionParser, TryGetAnswersOnlyTheRegisteredType) {
  const parser p = Parse({u"--mode=3"});
  EXPECT_EQ(p.try_get<int32_t>(u"mode"), 3);
  // The stored 3 would fit this type as well, but try_get matches the held alternative and does
  // not convert.
  EXPECT_EQ(p.try_get<uint64_t>(u"mode"), std::nullopt);
  EXPECT_EQ(p.try_get<std::u16string>(u"mode"), std::nullopt);
  // Not given: the default, whatever is_given says.
  EXPECT_EQ(p.try_get<uint64_t>(u"force-channel"), 0u);
  EXPECT_FALSE(p.is_given(u"force-channel"));
  EXPECT_EQ(p.try_get<int32_t>(u"unknown"), std::nullopt);
  EXPECT_FALSE(p.is_given(u"unknown"));
}

TEST(OptionParser, FirstRegistrationOfANameStays) {
  parser p;
  p.add<int32_t>(u"x", 7);
  // Differs from the first registration in type and default, so the checks below can tell which
  // one was kept: as text, "abc" would be readable and the option would be given.
  p.add<std::u16string>(u"x", u"text");
  p.parse({u"prog", u"--x=abc"});
  EXPECT_FALSE(p.is_given(u"x"));  // abc is no number
  EXPECT_EQ(p.try_get<int32_t>(u"x"), 7);
  // One name in the list shows that the second add left no duplicate entry behind.
  EXPECT_EQ(p.names(), std::vector<std::u16string>{u"x"});
}

TEST(OptionParser, ProgramArgumentIsNoOption) {
  parser p;
  p.add<int32_t>(u"mode");
  // The option stands in the program's place here, so it is passed over although it is well
  // formed.
  p.parse({u"--mode=2"});
  EXPECT_FALSE(p.is_given(u"mode"));
  const char16_t* argv[] = {u"prog", u"--mode", u"5"};
  // The same parser reads again through the argc and argv overload: the registration is still
  // there, and index 1 takes the 5 that follows it.
  p.parse(3, argv);
  EXPECT_EQ(p.try_get<int32_t>(u"mode"), 5);
}

}  // namespace
