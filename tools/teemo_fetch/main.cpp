// teemo-fetch: downloads a URL to a file with the segmented downloader.
//
//   teemo-fetch [--threads N] [--ca-bundle PEM_FILE] [--quiet] URL TARGET
//
// Prints "progress <bytes> <total>" every 500 ms (total -1 when unknown),
// "speed <bytes per second>" every second and at the end
// "result <code> <name>". The exit status is the result code (0 success).
// A run that is interrupted continues from its resume index next time.
// Run through sudo in a root another user may change, it works as that user
// (exit status 111 and one line when it cannot become the user). Run as
// root, it refuses a target below a folder or link another user may change
// with one line and status 20 (CREATE_TARGET_FILE_FAILED).
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/encoding.h"
#include "platform/elevated/become_roots_user.h"
#include "platform/files/fs.h"
#include "teemo/file_util.h"
#include "teemo/teemo.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: teemo-fetch [--threads N] [--ca-bundle PEM_FILE] [--quiet] URL TARGET\n");
  return 64;
}

// A host path ("/tmp/x") is turned into its Windows form; anything else is
// taken as a Windows-form path already. A host path that names a folder
// ("/tmp/x/", "/tmp/x/.") keeps a trailing separator, so that the
// downloader refuses it as a target like any folder.
std::string ToDownloaderPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  std::string windows = base::WideToUtf8(platform::fs::ToWindowsPath(path));
  const std::string last = std::filesystem::path(path).filename().string();
  const bool folder = last.empty() || last == "." || last == "..";
  if (folder && !windows.empty() && windows.back() != '\\') windows.push_back('\\');
  return windows;
}

bool ParseCount(const char* text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 100) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Paths name places through the root's drive map: the root's user works
  // there, before anything of the root is read.
  if (const std::string why = platform::become_roots_user::BecomeRootsUser(); !why.empty()) {
    std::fprintf(stderr, "teemo-fetch: %s\n", why.c_str());
    return 111;
  }
  int threads = 1;
  bool quiet = false;
  std::string ca_bundle;
  std::string url, target;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      if (!ParseCount(argv[++i], threads)) return Usage();
    } else if (arg == "--ca-bundle" && i + 1 < argc) {
      ca_bundle = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (url.empty()) {
      url = arg;
    } else if (target.empty()) {
      target = arg;
    } else {
      return Usage();
    }
  }
  if (url.empty() || target.empty()) return Usage();

  // Run as root, it writes nowhere another user may lead it: said in one
  // line, as the downloader refuses such a target.
  if (std::string absolute; teemo::ToAbsoluteFilePath(ToDownloaderPath(target), absolute)) {
    if (const std::string why = teemo::WhyTargetIsNotWritten(absolute); !why.empty()) {
      std::fprintf(stderr, "teemo-fetch: %s is not written: %s\n", target.c_str(), why.c_str());
    }
  }
  // No transfer takes a proxy from the environment.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  curl_global_init(CURL_GLOBAL_ALL);
  int code;
  {
    teemo::Teemo downloader;
    downloader.setThreadNum(threads);
    if (!ca_bundle.empty()) downloader.options().ca_bundle_path = ToDownloaderPath(ca_bundle);
    teemo::ProgressFunctor on_progress;
    teemo::RealtimeSpeedFunctor on_speed;
    if (!quiet) {
      on_progress = [](int64_t total, int64_t done) {
        std::printf("progress %lld %lld\n", static_cast<long long>(done), static_cast<long long>(total));
        std::fflush(stdout);
      };
      on_speed = [](int64_t bytes) {
        std::printf("speed %lld\n", static_cast<long long>(bytes));
        std::fflush(stdout);
      };
    }
    std::shared_future<teemo::Result> future =
        downloader.start(url, ToDownloaderPath(target), nullptr, on_progress, on_speed);
    code = static_cast<int>(future.get());
  }
  std::printf("result %d %s\n", code, teemo::GetResultString(code));
  std::fflush(stdout);
  curl_global_cleanup();
  return code;
}
