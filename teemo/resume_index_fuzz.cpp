// The resume index on arbitrary bytes: loading it never fails other than by
// a result, and a plan it accepts lies inside the file, one slice after the
// other.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "teemo/slice.h"
#include "teemo/slice_manager.h"

namespace {

constexpr int64_t kFileSize = 1000;
constexpr char kTarget[] = "C:\\dl\\f.bin";
std::filesystem::path g_index;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The root of the run's own, gone when the run ends.
  static char folder[] = "/tmp/resume_index_fuzz.XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  setenv("NUVAREL_ROOT", folder, 1);
  if (!platform::root::EnsureLayout()) std::abort();
  const auto dl = *platform::fs::ToHostPath(u"C:\\dl");
  std::filesystem::create_directories(dl);
  std::ofstream(dl / "f.bin.teemo", std::ios::binary) << std::string(kFileSize, 'x');
  g_index = dl / "f.bin.efdindex";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_index, std::ios::binary | std::ios::trunc);
    out.write(teemo::kIndexMagic, teemo::kIndexMagicSize);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  teemo::Options options;
  options.url = "http://127.0.0.1/f";
  options.target_file_path = kTarget;
  options.redirect_url_check = false;
  auto manager = std::make_shared<teemo::SliceManager>(&options, "");
  if (manager->loadExistSlice(kFileSize, "") == teemo::SUCCESSED) {
    int64_t next = 0;
    for (const auto& slice : manager->slices()) {
      if (slice->begin() != next || slice->capacity() < 0) std::abort();
      if (slice->end() != -1 && (slice->end() >= kFileSize || slice->capacity() > slice->end() - slice->begin() + 1)) {
        std::abort();
      }
      next = slice->end() + 1;
    }
    if (manager->totalDownloaded() < 0 || manager->totalDownloaded() > kFileSize) std::abort();
    // Slices and their manager hold each other until the run lets go.
    manager->clearSlices();
    manager->releaseTargetFile();
  }
  return 0;
}
