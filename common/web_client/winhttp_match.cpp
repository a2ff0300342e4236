/*
 * Turns a small pattern into a flat token list and searches a text with it by backtracking,
 * collecting the distinct captures. Parse refuses a malformed pattern before any matching starts.
 * MatchRegexGroups then tries MatchAt from successive positions, and MatchAt asks Accepts about
 * one character at a time. No state outlives a call.
 */
#include "common/web_client/winhttp_match.h"

#include <optional>

#include "platform/machine/text.h"

namespace web_client::winhttp {

namespace {

// One element of a pattern: a character, a class, or a group mark.
struct Token {
  enum Kind { kChar, kClass, kOpen, kClose } kind = kChar;
  char16_t c = 0;
  // Inclusive bounds in the case the pattern wrote them; a single member is stored as a range from
  // itself to itself.
  std::vector<std::pair<char16_t, char16_t>> ranges;  // kClass
  bool repeat = false;                                // followed by "+"
};

std::optional<std::vector<Token>> Parse(std::u16string_view pattern) {
  std::vector<Token> tokens;
  bool in_group = false, had_group = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    Token t;
    // A plus becomes a flag on the token before it, so it needs a character or class there; after
    // a brace it is refused, which means a group cannot repeat.
    if (c == u'+') {
      if (tokens.empty() || tokens.back().kind == Token::kOpen || tokens.back().kind == Token::kClose ||
          tokens.back().repeat) {
        return std::nullopt;
      }
      tokens.back().repeat = true;
      continue;
    }
    if (c == u'{') {
      // Capture has room for one pair of offsets, so a second or nested group is refused.
      if (in_group || had_group) return std::nullopt;
      in_group = had_group = true;
      t.kind = Token::kOpen;
    } else if (c == u'}') {
      if (!in_group) return std::nullopt;
      in_group = false;
      t.kind = Token::kClose;
    } else if (c == u'[') {
      t.kind = Token::kClass;
      size_t j = i + 1;
      std::vector<char16_t> members;
      std::vector<bool> escaped;
      for (; j < pattern.size() && pattern[j] != u']'; ++j) {
        if (pattern[j] == u'\\' && j + 1 < pattern.size() && pattern[j + 1] == u'-') {
          members.push_back(u'-');
          escaped.push_back(true);
          ++j;
        } else {
          members.push_back(pattern[j]);
          escaped.push_back(false);
        }
      }
      if (j >= pattern.size() || members.empty()) return std::nullopt;
      for (size_t k = 0; k < members.size(); ++k) {
        // In [A-Za-z0-9\-_] this yields A-Z, a-z and 0-9, then the escaped hyphen and the
        // underscore as single members. A hyphen in first or last place is also an ordinary
        // member.
        if (k + 2 < members.size() && members[k + 1] == u'-' && !escaped[k + 1]) {
          if (members[k] > members[k + 2]) return std::nullopt;
          t.ranges.emplace_back(members[k], members[k + 2]);
          k += 2;
        } else {
          t.ranges.emplace_back(members[k], members[k]);
        }
      }
      // Leaves i on the closing bracket; the loop's own increment steps past it.
      i = j;
    } else {
      t.c = platform::text::ToLower(c);
    }
    tokens.push_back(std::move(t));
  }
  if (in_group) return std::nullopt;
  return tokens;
}

// Needed because class ranges keep their case: a text "q" falls within [A-Z] only in its upper
// form.
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool Accepts(const Token& t, char16_t c) {
  if (t.kind == Token::kChar) return platform::text::ToLower(c) == t.c;
  // A class compares without case: the character in either case.
  const char16_t forms[] = {c, platform::text::ToLower(c), UpperAscii(c)};
  for (const auto& [from, to] : t.ranges) {
    for (const char16_t f : forms) {
      if (f >= from && f <= to) return true;
    }
  }
  return false;
}

struct Capture {
  // Offsets into the whole text, not relative to where the match began.
  size_t begin = 0, end = 0;
};

// Matches tokens[ti..] at text[pos..]; greedy repeats give back one
// character at a time. Returns the end of the match.
std::optional<size_t> MatchAt(const std::vector<Token>& tokens, size_t ti, std::u16string_view text, size_t pos,
                              Capture* capture) {
  // Text may remain after the last token. Recursion goes one level deeper per token, so its depth
  // follows the pattern's length, not the text's.
  if (ti == tokens.size()) return pos;
  const Token& t = tokens[ti];
  if (t.kind == Token::kOpen || t.kind == Token::kClose) {
    const auto end = MatchAt(tokens, ti + 1, text, pos, capture);
    // Set only once the rest has matched, so an abandoned attempt leaves no offsets behind.
    if (end) (t.kind == Token::kOpen ? capture->begin : capture->end) = pos;
    return end;
  }
  if (!t.repeat) {
    if (pos >= text.size() || !Accepts(t, text[pos])) return std::nullopt;
    return MatchAt(tokens, ti + 1, text, pos + 1, capture);
  }
  size_t run = pos;
  while (run < text.size() && Accepts(t, text[run])) ++run;
  // Stopping above pos enforces at least one character.
  for (; run > pos; --run) {
    if (const auto end = MatchAt(tokens, ti + 1, text, run, capture)) return end;
  }
  return std::nullopt;
}

}  // namespace

bool MatchRegexGroups(std::u16string_view pattern, std::u16string_view text, std::vector<std::u16string>* out) {
  out->clear();
  if (pattern.empty() || text.empty()) return false;
  const auto tokens = Parse(pattern);
  if (!tokens) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    Capture capture;
    const auto end = MatchAt(*tokens, 0, text, pos, &capture);
    if (!end) {
      ++pos;
      continue;
    }
    const std::u16string group(text.substr(capture.begin, capture.end - capture.begin));
    bool seen = false;
    for (const auto& entry : *out) seen = seen || platform::text::EqualsIgnoreCase(entry, group);
    if (!seen) out->push_back(group);
    // Continues after the match, so matches do not overlap; the extra step keeps an empty match,
    // as from "{}", from looping forever.
    pos = *end > pos ? *end : pos + 1;
  }
  return true;
}

}  // namespace web_client::winhttp
