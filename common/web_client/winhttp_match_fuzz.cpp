// Fuzzes the header pattern search: the first byte picks one of the
// transport's two patterns or a pattern taken from the input, the rest is
// the header text (UTF-8, widened).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/web_client/winhttp_match.h"
#include "platform/machine/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string pattern;
  std::u16string text = platform::text::Utf8ToUtf16(input);
  switch (data[0] % 3) {
    case 0:
      pattern = u"charset={[A-Za-z0-9\\-_]+}";
      break;
    case 1:
      pattern = u"Content-Length: {[0-9]+}";
      break;
    default: {
      // A short pattern from the input: up to the first new line, 32 units.
      const size_t cut = text.find(u'\n');
      pattern = text.substr(0, std::min<size_t>(cut, 32));
      text = cut == std::u16string::npos ? u"" : text.substr(cut + 1);
    }
  }
  std::vector<std::u16string> out;
  web_client::winhttp::MatchRegexGroups(pattern, text, &out);
  return 0;
}
