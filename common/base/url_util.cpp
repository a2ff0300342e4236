#include "common/base/url_util.h"

namespace base {
namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
bool IsKeyChar(char c) { return c != '?' && c != '&' && c != '='; }
bool IsValueChar(char c) { return c != '?' && c != '&'; }

// The leftmost, longest "(.+)\?" where "." is any character but a line break:
// in the first line whose last "?" has something before it, everything before
// that "?".
std::string FindBase(std::string_view link) {
  size_t line_start = 0;
  while (line_start < link.size()) {
    size_t line_end = line_start;
    while (line_end < link.size() && !IsLineBreak(link[line_end])) ++line_end;
    const std::string_view line = link.substr(line_start, line_end - line_start);
    const size_t last = line.rfind('?');
    if (last != std::string_view::npos && last > 0) return std::string(line.substr(0, last));
    line_start = line_end + 1;
  }
  return {};
}

}  // namespace

UrlParts ParseUrl(std::string_view link) {
  UrlParts parts;
  parts.base = FindBase(link);
  // Pairs "([^?&=]+)=([^?&]*)", searched leftmost from where the last one ended.
  size_t pos = 0;
  const size_t n = link.size();
  while (pos < n) {
    if (!IsKeyChar(link[pos])) {
      ++pos;
      continue;
    }
    size_t key_end = pos;
    while (key_end < n && IsKeyChar(link[key_end])) ++key_end;
    if (key_end >= n || link[key_end] != '=') {
      // This run of key characters is not followed by "=": no pair starts in it.
      pos = key_end;
      continue;
    }
    size_t value_end = key_end + 1;
    while (value_end < n && IsValueChar(link[value_end])) ++value_end;
    parts.query[std::string(link.substr(pos, key_end - pos))] =
        std::string(link.substr(key_end + 1, value_end - key_end - 1));
    pos = value_end;
  }
  return parts;
}

}  // namespace base
