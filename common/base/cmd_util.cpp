#include "common/base/cmd_util.h"

#include "common/base/encoding.h"
#include "platform/process/cmdline.h"

namespace base {

std::u16string QuoteCommandLineValue(std::string_view value) {
  // The standard rule: backslashes are doubled only where they precede a
  // quotation mark (an escaped one or the closing one), so a path ending in a
  // backslash or a JSON text with escapes arrives as it was sent.
  std::u16string out = platform::cmdline::QuoteArgumentAlways(Utf8ToWide(value));
  out.push_back(u' ');
  return out;
}

std::u16string BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::u16string out;
  for (const auto& [name, value] : options) {
    out += u"--";
    out += Utf8ToWide(name);
    out += u' ';
    out += QuoteCommandLineValue(value);
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (from.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(from, pos)) != std::string::npos) {
    out.replace(pos, from.size(), to);
    pos += to.size();
  }
  return out;
}

std::vector<std::u16string> SplitString(std::u16string_view text, std::u16string_view delimiter) {
  std::vector<std::u16string> pieces;
  if (text.empty()) return pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    const size_t hit = text.find(delimiter, start);
    if (hit == std::u16string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, hit - start));
    start = hit + delimiter.size();
  }
}

}  // namespace base
