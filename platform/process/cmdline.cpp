/*
 * Turns a Windows command line into an argument vector and back. The split is one scan from left
 * to right, with a rule of its own for the program name. The join quotes argument by argument,
 * doubling backslashes just where the split would halve them. The process's own command line is
 * rebuilt from /proc through the same join.
 */
#include "platform/process/cmdline.h"

#include <fstream>
#include <iterator>

#include "platform/machine/text.h"

namespace platform::cmdline {

std::vector<std::u16string> SplitWindowsCommandLine(std::u16string_view s) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = s.size();
  // The program name: quoted up to the next quote, else up to white space.
  {
    std::u16string prog;
    if (i < n && s[i] == u'"') {
      ++i;
      while (i < n && s[i] != u'"') prog.push_back(s[i++]);
      if (i < n) ++i;
    } else {
      while (i < n && s[i] != u' ' && s[i] != u'\t') prog.push_back(s[i++]);
    }
    // An empty line gives no arguments, but a line that starts with a blank gives an empty program
    // name: " a" splits into "" and "a".
    if (n == 0) return args;
    args.push_back(std::move(prog));
  }
  for (;;) {
    while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      const char16_t c = s[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && s[i] == u'\\') ++count, ++i;
        // With three backslashes, one is kept and the quote is literal; with two, one is kept and
        // the quote stays unread, so the next turn toggles quoting.
        if (i < n && s[i] == u'"') {
          arg.append(count / 2, u'\\');
          if (count % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so that "" survives as an argument. An unclosed quote runs to the
    // end of the line.
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string QuoteArgument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
  return QuoteArgumentAlways(arg);
}

std::u16string QuoteArgumentAlways(std::u16string_view arg) {
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // One backslash before a quote becomes three, which the split halves to one, taking the
      // quote literally.
      out.append(backslashes * 2 + 1, u'\\');
      out.push_back(u'"');
    } else {
      out.append(backslashes, u'\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Doubled because the closing quote follows: an odd run here would make that quote literal and
  // leave the argument open.
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& args) {
  std::u16string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) out.push_back(u' ');
    if (k == 0 && !args[0].empty() && args[0].find(u'"') == std::u16string::npos) {
      // The program name takes no escapes: quote it only when it has blanks.
      out += args[0].find_first_of(u" \t") == std::u16string::npos ? args[0] : u"\"" + args[0] + u"\"";
    } else {
      out += QuoteArgument(args[k]);
    }
  }
  return out;
}

std::vector<std::u16string> CurrentArguments() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::u16string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // A last argument without its NUL is still taken; two NULs in a row give an empty argument.
    if (end == std::string::npos) end = raw.size();
    args.push_back(text::Utf8ToUtf16(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

std::u16string CurrentCommandLine() { return JoinCommandLine(CurrentArguments()); }

}  // namespace platform::cmdline
