// Command lines on arbitrary text: splitting never fails, and an argument
// vector joined into one line splits back into the same vector, whatever the
// arguments hold (blanks, quotes, backslashes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/cmdline.h"
#include "platform/process/option_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cl = platform::cmdline;
  const std::u16string text(data, data + size);
  const std::vector<std::u16string> split = cl::SplitWindowsCommandLine(text);

  // The same bytes as an argument vector: arguments separated by 0x01.
  std::vector<std::u16string> args = {u"C:\\Program Files\\prog.exe"};
  std::u16string current;
  for (char16_t c : text) {
    if (c == 1) {
      args.push_back(current);
      current.clear();
    } else if (c != 0) {  // a command line cannot carry NUL
      current.push_back(c);
    }
  }
  args.push_back(current);
  if (cl::SplitWindowsCommandLine(cl::JoinCommandLine(args)) != args) std::abort();

  // The option reader takes whatever the split gives.
  cl::parser options;
  options.add<int32_t>(u"mode", 0);
  options.add<uint64_t>(u"channel", 0);
  options.add<std::u16string>(u"path", u"");
  options.parse(split);
  (void)options.try_get<int32_t>(u"mode");
  (void)options.try_get<std::u16string>(u"path");
  return 0;
}
