// Downloads one generated body of the given size from a local server with
// the fallback transport (or libcurl) into a file and prints the time and
// the process's peak resident memory. One transport and size per process,
// so the peak belongs to that download alone.
//   http_fallback_bench fallback|curl SIZE_MIB [WINDOWS_PATH]
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"
#include "platform/machine/text.h"
#include "testing/range_server/range_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_fallback_bench fallback|curl SIZE_MIB [WINDOWS_PATH]\n");
    return 2;
  }
  const std::string transport = argv[1];
  const int64_t size = std::atoll(argv[2]) << 20;
  const std::u16string path = platform::text::Utf8ToUtf16(argc > 3 ? argv[3] : "Z:\\dev\\null");
  const auto root = std::filesystem::temp_directory_path() / fmt::format("http_fallback_bench_{}", ::getpid());
  ::setenv("NUVAREL_ROOT", root.c_str(), 1);

  auto server = range_server::RangeServer::Start(false);
  if (!server) return 1;
  server->AddPatternFile("/body.bin", size);
  const std::string url = server->Url("/body.bin");

  const auto start = std::chrono::steady_clock::now();
  const web_client::Response r =
      transport == "curl" ? web_client::curl::DownloadFile(url, path, 0) : web_client::winhttp::Get(url, path, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  server->Stop();
  std::filesystem::remove_all(root);
  if (!r.TransferSucceeded()) {
    std::fprintf(stderr, "transfer failed: http %d error %d\n", r.http_code, r.error_code);
    return 1;
  }
  std::printf("| %s | %lld | %.2f | %.0f | %.1f |\n", transport.c_str(), static_cast<long long>(size >> 20), seconds,
              static_cast<double>(size >> 20) / seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
