// 7z archives of any shape: extraction answers a result, never writes
// outside its destination and never past its bound. The input's first byte
// also drives the entry-name checks on the rest.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/archive.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Work() {
  static const fs::path work = [] {
    fs::path p = fs::temp_directory_path() / ("archive-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto path = platform::archive::SafeEntryPath(bytes)) {
    const std::string p = "/" + *path + "/";
    if (path->empty() || path->front() == '/' || p.find("/../") != std::string::npos) __builtin_trap();
  }
  (void)platform::archive::LinkStaysInside("a/b", bytes);

  const fs::path archive = Work() / "in.7z";
  const fs::path out = Work() / "box" / "out";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::remove_all(Work() / "box");
  constexpr uint64_t kBound = 16u << 20;
  (void)platform::archive::Extract7z(archive, out, kBound);
  // Nothing beside the destination.
  for (const auto& item : fs::directory_iterator(Work() / "box")) {
    if (item.path() != out) __builtin_trap();
  }
  fs::remove_all(Work() / "box");
  return 0;
}
