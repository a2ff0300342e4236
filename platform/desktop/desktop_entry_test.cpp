/*
 * Holds the launcher writer and the parser to each other and to fixed text. The first two tests
 * format an entry, look for the escaped form in the text, parse it back to an equal entry and give
 * the written file to the desktop file validator. The last test feeds hand-written texts to Parse
 * alone and compares the exec vector or the refusal.
 */
#include "platform/desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/desktop_file_validate.h"
#include "testing/scoped_root.h"

namespace platform::desktop_entry {
namespace {

// The newline in the search text ties the match to the start of a line, and the six characters of
// "\nExec=" are skipped. In "X\nExec=/bin/p\n" the match is at 1, the value starts at 7 and the
// next newline is at 13, so 13 - 1 - 6 = 6 characters are taken. A text without the key gives an
// empty string, which equals no expected line below.
std::string ExecLine(const std::string& text) {
  const size_t at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  return text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

// Arguments that need each layer of escaping, the Exec line they give, and
// back: the launcher's own arguments must reach it unchanged.
TEST(DesktopEntryTest, ExecQuotingRoundTripsAndValidates) {
  testing_support::ScopedRoot root;
  struct Case {
    const char* name;
    std::vector<std::string> exec;
    const char* exec_line;
  };
  // The Exec rules run first and the string rules second, which decides how many backslashes a
  // case shows. A double quote becomes \" and then \\" in the file, while a newline passes the
  // first layer inside its quotes and gets just the one backslash of \n from the second. The
  // argument "%f" is written as "%%f", since a bare %f would be dropped as a field code on
  // reading.
  const Case cases[] = {
      {"plain", {"/opt/nuvarel/launcher", "--from", "2"}, "/opt/nuvarel/launcher --from 2"},
      {"blank in the program",
       {"/r/drive_c/Program Files/Corvane/Nuvarel/Application/NuvarelLauncher.exe", "--from", "2", "--launch-proc-name",
        "NuvarelStore.exe"},
       "\"/r/drive_c/Program Files/Corvane/Nuvarel/Application/NuvarelLauncher.exe\" --from 2 "
       "--launch-proc-name NuvarelStore.exe"},
      // A backslash is escaped for the quotes and again for the string: four.
      {"backslash", {"/bin/p", "a\\b"}, "/bin/p \"a\\\\\\\\b\""},
      {"quote and dollar", {"/bin/p", "say \"hi\" $HOME `x`"}, "/bin/p \"say \\\\\"hi\\\\\" \\\\$HOME \\\\`x\\\\`\""},
      {"percent", {"/bin/p", "100%", "%f"}, "/bin/p 100%% %%f"},
      {"reserved characters",
       {"/bin/p", "a;b", "c&d", "e|f", "(g)", "~", "#", "*?", "'"},
       "/bin/p \"a;b\" \"c&d\" \"e|f\" \"(g)\" \"~\" \"#\" \"*?\" \"'\""},
      {"empty argument", {"/bin/p", ""}, "/bin/p \"\""},
      {"newline and tab", {"/bin/p", "a\nb\tc"}, "/bin/p \"a\\nb\\tc\""},
      {"non-ASCII", {"/home/用户/岚舟/p", "拾贝匣"}, "/home/用户/岚舟/p 拾贝匣"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopEntry entry;
    entry.name = "岚舟拾贝匣-畅玩手机软件游戏";
    entry.exec = c.exec;
    const std::string text = Format(entry);
    // The fixed line is compared as well as the round trip, because a writer and a parser that
    // share one mistake would still agree with each other.
    EXPECT_EQ(ExecLine(text), c.exec_line);
    // Parse gives an optional, and an empty one never equals an entry, so a refusal fails here
    // without being dereferenced. The comparison covers the name and the empty comment and icon
    // too.
    EXPECT_EQ(Parse(text), entry);
    const auto file = root.path() / ("case" + std::to_string(index++) + ".desktop");
    testing_support::WriteHostFile(file, text);
    EXPECT_EQ(testing_support::DesktopFileProblems(file), "");
  }
}

TEST(DesktopEntryTest, NameCommentAndIconKeepTheirText) {
  testing_support::ScopedRoot root;
  DesktopEntry entry;
  // Blanks around '=' do not belong to a value, so the leading one must be written as \s to come
  // back. The single backslash in this name is doubled in the file.
  entry.name = " leading blank, back\\slash and 拾贝匣：小游戏盒子";
  // This newline has to be escaped: written raw, it would leave "line two" as a line without '=',
  // for which Parse refuses the whole text.
  entry.comment = "line one\nline two";
  entry.icon = "/r/drive_c/Program Files/Corvane/Nuvarel/Application/apk.ico";
  entry.exec = {"/bin/p"};
  const std::string text = Format(entry);
  EXPECT_NE(text.find("Name=\\sleading blank, back\\\\slash"), std::string::npos) << text;
  EXPECT_EQ(Parse(text), entry);
  testing_support::WriteHostFile(root.path() / "named.desktop", text);
  EXPECT_EQ(testing_support::DesktopFileProblems(root.path() / "named.desktop"), "");
}

// Launchers written by other programs: what counts, what is refused.
TEST(DesktopEntryTest, ParsesOnlyLaunchers) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<std::string>> exec;  // nullopt: refused
  };
  // In the first text neither Name[zh_CN] nor the keys of the action group count as duplicates of
  // the main group's keys, and the action's Exec does not replace the main one. In the second, %U
  // is dropped, while the quoted %f and the escaped %%d reach the program as text.
  const Case cases[] = {
      {"comments, blanks, CR LF and other groups",
       "# made by hand\r\n\r\n[Desktop Entry]\r\nType = Application\r\nName=App\r\nName[zh_CN]=应用\r\n"
       "Exec = /usr/bin/app --x\r\n\r\n[Desktop Action new]\r\nName=New\r\nExec=/usr/bin/evil\r\n",
       std::vector<std::string>{"/usr/bin/app", "--x"}},
      {"field codes vanish, a quoted one stays",
       "[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/app %U --n \"%f\" %%d\n",
       std::vector<std::string>{"/usr/bin/app", "--n", "%f", "%d"}},
      {"unknown backslash kept", "[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/a\\b\n",
       std::vector<std::string>{"/usr/bin/a\\b"}},
      {"not an application", "[Desktop Entry]\nType=Link\nName=A\nURL=https://example.org\nExec=/bin/a\n",
       std::nullopt},
      {"no type", "[Desktop Entry]\nName=A\nExec=/bin/a\n", std::nullopt},
      {"no name", "[Desktop Entry]\nType=Application\nExec=/bin/a\n", std::nullopt},
      {"no exec", "[Desktop Entry]\nType=Application\nName=A\n", std::nullopt},
      {"exec only in another group", "[Desktop Entry]\nType=Application\nName=A\n[X]\nExec=/bin/a\n", std::nullopt},
      {"only field codes", "[Desktop Entry]\nType=Application\nName=A\nExec=%F\n", std::nullopt},
      {"unterminated quote", "[Desktop Entry]\nType=Application\nName=A\nExec=\"/bin/a b\n", std::nullopt},
      {"duplicate key", "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/a\nExec=/bin/b\n", std::nullopt},
      {"group twice", "[Desktop Entry]\nType=Application\nName=A\n[Desktop Entry]\nExec=/bin/a\n", std::nullopt},
      {"entry before any group", "Exec=/bin/a\n[Desktop Entry]\nType=Application\nName=A\n", std::nullopt},
      {"line without '='", "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/a\ngarbage\n", std::nullopt},
      {"broken group line", "[Desktop Entry\nType=Application\nName=A\nExec=/bin/a\n", std::nullopt},
      {"binary",
       "\x7f"
       "ELF\x02\x01\x01\0\0\0",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = Parse(std::string_view(c.text, std::char_traits<char>::length(c.text)));
    // This must be an ASSERT: when the two disagree the test stops, so below a parsed entry
    // guarantees that c.exec holds a vector to dereference.
    ASSERT_EQ(entry.has_value(), c.exec.has_value());
    if (entry) {
      EXPECT_EQ(entry->exec, *c.exec);
    }
  }
}

}  // namespace
}  // namespace platform::desktop_entry
