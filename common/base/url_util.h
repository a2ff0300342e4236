// Splitting a link into the part before its query and the query's pairs.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace base {

struct UrlParts {
  std::string base;
  std::unordered_map<std::string, std::string> query;
};

// `base` is the text before the last "?" of the first line that holds a "?"
// after at least one other character (empty when there is none). Every
// "key=value" pair of the whole text, with keys free of "?", "&" and "=" and
// values free of "?" and "&", goes into `query`; a later key wins. Nothing is
// decoded. Runs in linear time and bounded stack on any input.
UrlParts ParseUrl(std::string_view link);

}  // namespace base
