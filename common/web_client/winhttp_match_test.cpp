/*
 * Runs MatchRegexGroups over a table of patterns and texts, checking both the returned flag and
 * the captures in their order.
 */
#include "common/web_client/winhttp_match.h"

#include <gtest/gtest.h>

#include "platform/machine/text.h"

namespace {

using web_client::winhttp::MatchRegexGroups;

TEST(MatchRegexGroups, CapturesEachDistinctMatch) {
  struct Case {
    std::u16string pattern;
    std::u16string text;
    // True with an empty want means the pattern parsed but found nothing; false means the input
    // itself was refused.
    bool ok;
    std::vector<std::u16string> want;
  };
  const std::u16string charset = u"charset={[A-Za-z0-9\\-_]+}";
  const std::u16string length = u"Content-Length: {[0-9]+}";
  // For "xab-bcab-c" the first match covers offsets 1 to 5 and the search resumes at 6, giving
  // "b-b" and "b-". For "12999" the repeat first takes all five digits, then gives one back for
  // the literal 9.
  const Case cases[] = {
      {charset, u"Content-Type: text/html; charset=UTF-8\r\n", true, {u"UTF-8"}},
      {charset, u"Content-Type: text/html; CharSet=gb_2312-80;\r\n", true, {u"gb_2312-80"}},
      // Repeats that differ only in case count once; the first spelling stays.
      {charset, u"charset=utf-8\r\nx: charset=UTF-8\r\nY: charset=gbk\r\n", true, {u"utf-8", u"gbk"}},
      {length, u"HTTP/1.1 200 OK\r\ncontent-length: 3221225472\r\n\r\n", true, {u"3221225472"}},
      {length, u"Content-Length: \r\n", true, {}},
      {length, u"Content-Length:12\r\n", true, {}},
      {u"a{[b\\-]+}c", u"xab-bcab-c", true, {u"b-b", u"b-"}},
      {u"{[0-9]+}9", u"12999", true, {u"1299"}},
      {charset, u"", false, {}},
      {u"", u"text", false, {}},
      {u"{[0-9]+", u"1", false, {}},
      {u"[9-0]", u"1", false, {}},
      {u"+a", u"a", false, {}},
      {u"{a}{b}", u"ab", false, {}},
      {u"[abc", u"a", false, {}},
  };
  for (const auto& c : cases) {
    // The old entry must vanish in the refused cases too.
    std::vector<std::u16string> out = {u"stale"};
    EXPECT_EQ(MatchRegexGroups(c.pattern, c.text, &out), c.ok) << platform::text::Utf16ToUtf8(c.text);
    EXPECT_EQ(out, c.want) << platform::text::Utf16ToUtf8(c.text);
  }
}

}  // namespace
