// Runs a libFuzzer harness without libFuzzer: feeds LLVMFuzzerTestOneInput
// a few inputs of its own (empty, a zero byte, small JSON texts, every byte
// value), then every file named on the command line (a folder: every file
// below it, in name order), whole and cut in half. A harness that
// finds a fault aborts (a trap, or the sanitizers), which fails the run.
//
//   fuzz_seeds_NAME [FILE_OR_FOLDER...]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void Run(const std::string& input) {
  // A copy of its own, so that reading past the end shows.
  const std::vector<uint8_t> bytes(input.begin(), input.end());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize && LLVMFuzzerInitialize(&argc, &argv) != 0) {
    std::fprintf(stderr, "fuzz driver: the harness's initialisation failed\n");
    return 1;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    if (std::filesystem::is_directory(arg)) {
      for (const auto& item : std::filesystem::recursive_directory_iterator(arg)) {
        if (item.is_regular_file()) files.push_back(item.path());
      }
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string own[] = {"", std::string(1, '\0'), "{}", "[1,{\"a\":null,\"b\":-1.5e3}]", every_byte};
  for (const auto& input : own) Run(input);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz driver: cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Run(data);
    Run(data.substr(0, data.size() / 2));
  }
  std::printf("fuzz driver: %zu inputs\n", std::size(own) + 2 * files.size());
  return 0;
}
