// The small pattern search the fallback transport reads its response headers
// with ("charset={[A-Za-z0-9\-_]+}", "Content-Length: {[0-9]+}").
//
// Pattern syntax: "{...}" is the captured group; "[...]" a character class
// with ranges, in which "\-" is an ordinary hyphen; "+" one or more of what
// precedes it; every other character stands for itself. Pattern and text are
// compared without letter case; captures keep the text's case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace web_client::winhttp {

// Clears out; false for an empty pattern or text, or a pattern that does not
// parse. Otherwise searches the text from its start and, for every match,
// appends its group's text unless out already holds it (ignoring case);
// true also when nothing matched.
bool MatchRegexGroups(std::u16string_view pattern, std::u16string_view text, std::vector<std::u16string>* out);

}  // namespace web_client::winhttp
