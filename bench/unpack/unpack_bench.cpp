// unpack_bench <archive.7z> <destination folder>: unpacks the archive the way
// the install stage does (platform::archive::Extract7z, no size bound) and
// prints the wall time; exit code 1 with the error on failure.
#include <chrono>
#include <cstdio>

#include "platform/files/archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unpack_bench <archive.7z> <destination>\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto result = platform::archive::Extract7z(argv[1], argv[2], ~0ull);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "unpack failed: %d %s\n", result.code, result.message.c_str());
    return 1;
  }
  std::printf("%.3f s\n", seconds);
  return 0;
}
