// Response header lines on arbitrary bytes, as libcurl hands them over one
// line at a time: the file-information request and a slice read them
// without failing, and a length read from them is never negative but -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "teemo/entry_handler.h"
#include "teemo/slice.h"
#include "teemo/slice_manager.h"

namespace teemo {
size_t SliceHeaderCallback(char* data, size_t size, size_t count, void* user);
}  // namespace teemo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines end after each '\n', as libcurl delivers them.
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    line.push_back(static_cast<char>(data[i]));
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);

  teemo::FileInfo info;
  teemo::Options options;
  auto manager = std::make_shared<teemo::SliceManager>(&options, "");
  teemo::Slice slice(1, 0, 999, 0, manager);
  for (std::string& l : lines) {
    if (teemo::__WriteHeaderCallback(l.data(), 1, l.size(), &info) != l.size()) std::abort();
    if (teemo::SliceHeaderCallback(l.data(), 1, l.size(), &slice) != l.size()) std::abort();
  }
  if (info.content_length < -1) std::abort();
  return 0;
}
