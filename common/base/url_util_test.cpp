/*
 * Checks ParseUrl in three ways: against a table of hand-written results, against a regular
 * expression version on every short text, and on a link of several megabytes. The regular
 * expressions serve as the definition, so a change to the scanner has to keep both in step.
 */
#include "common/base/url_util.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

using Query = std::unordered_map<std::string, std::string>;

TEST(ParseUrl, SplitsBaseAndPairs) {
  struct {
    std::string link;
    std::string base;
    Query query;
  } cases[] = {
      {"nuvarel://install?rid=7&x=1&rid=9", "nuvarel://install", {{"rid", "9"}, {"x", "1"}}},
      {"https://h/p?flag&x=", "https://h/p", {{"x", ""}}},
      {"https://h/p?a=b=c", "https://h/p", {{"a", "b=c"}}},
      {"no-query-mark a=1", "", {{"no-query-mark a", "1"}}},
      {"?a=1", "", {{"a", "1"}}},
      {"p?q?a=%20", "p?q", {{"a", "%20"}}},
      {"Key=V&KEY=w", "", {{"Key", "V"}, {"KEY", "w"}}},
      {"", "", {}},
      {"=1&&=", "", {}},
      {"first\nsecond?x=1", "second", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    const UrlParts parts = ParseUrl(c.link);
    EXPECT_EQ(parts.base, c.base) << c.link;
    EXPECT_EQ(parts.query, c.query) << c.link;
  }
}

// The split is defined by two regular expressions; ours must give what they
// give on every input.
UrlParts ParseWithRegex(const std::string& link) {
  // Static, so that each expression is compiled once and not for every one of the thousands of
  // calls below.
  static const std::regex base_re("(.+)\\?");
  static const std::regex pair_re("([^?&=]+)=([^?&]*)");
  UrlParts parts;
  std::smatch m;
  if (std::regex_search(link, m, base_re)) parts.base = m[1].str();
  auto begin = link.cbegin();
  while (std::regex_search(begin, link.cend(), m, pair_re)) {
    parts.query[m[1].str()] = m[2].str();
    // The next search starts where this match ended; a match holds at least one key character and
    // "=", so the loop always advances.
    begin = m[0].second;
  }
  return parts;
}

TEST(ParseUrl, AgreesWithTheDefiningExpressions) {
  const std::string alphabet = "a?&=\n";
  // Every text of up to 6 characters over an alphabet of the meaningful marks.
  for (size_t len = 0; len <= 6; ++len) {
    std::vector<size_t> digits(len, 0);
    for (;;) {
      std::string link;
      for (size_t d : digits) link.push_back(alphabet[d]);
      const UrlParts want = ParseWithRegex(link);
      const UrlParts got = ParseUrl(link);
      ASSERT_EQ(got.base, want.base) << link;
      ASSERT_EQ(got.query, want.query) << link;
      // Counts up like an odometer with digits[0] turning fastest. When all digits wrap, k reaches
      // len and the length is done; for len 0 that happens at once, after the empty text was
      // tested. In total 1 + 5 + ... + 15625 = 19531 texts.
      size_t k = 0;
      while (k < len && ++digits[k] == alphabet.size()) digits[k++] = 0;
      if (k == len) break;
    }
  }
}

TEST(ParseUrl, VeryLongLinkDoesNotExhaustTheStack) {
  // A 4 MiB key and a 1 MiB value: a matcher that recurses for each character would need stack in
  // proportion.
  std::string link = "nuvarel://install?" + std::string(4u << 20, 'k') + "=" + std::string(1u << 20, 'v');
  const UrlParts parts = ParseUrl(link);
  EXPECT_EQ(parts.base, "nuvarel://install");
  ASSERT_EQ(parts.query.size(), 1u);
  EXPECT_EQ(parts.query.begin()->second.size(), 1u << 20);
}

}  // namespace
}  // namespace base
