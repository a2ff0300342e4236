// Times base::FileMd5Hex against md5sum (and the reference context
// base::Md5) on the same file and prints the ratio FileMd5Hex / md5sum. Not a test: run it by hand on a quiet machine.
//
//   md5_bench [--size-mib N] [--file HOST_PATH]
//
// Without --file it writes a file of N MiB (default 1024) of pseudo-random
// bytes into $TMPDIR (or /tmp) and removes it afterwards. Each side is run
// once to warm the page cache, then timed three times; the best run counts.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "platform/files/fs.h"

extern char** environ;

namespace {

bool WriteTestFile(const std::filesystem::path& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint64_t written = 0; ok && written < size;) {
    for (auto& w : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      w = state;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, block.size() * sizeof(uint64_t)));
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    written += n;
  }
  return close(fd) == 0 && ok;
}

// md5sum's digest of the file (upper case), or empty on failure.
std::string Md5sum(const std::filesystem::path& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string program = "md5sum";
  std::string file = path.string();
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  out = out.substr(0, out.find(' '));
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The file through the reference context (base::Md5), 64 KiB reads: what
// FileMd5Hex did before it took OpenSSL's MD5.
std::string ContextMd5(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::Md5 md5;
  std::vector<uint8_t> buffer(65536);
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
    md5.Update(buffer.data(), static_cast<uint32_t>(n));
  close(fd);
  uint8_t digest[16];
  md5.Final(digest);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02X}", b);
  return hex;
}

double BestSeconds(const std::function<void()>& run) {
  run();  // warm the page cache
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  std::filesystem::path file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::cerr << "usage: md5_bench [--size-mib N] [--file HOST_PATH]\n";
      return 2;
    }
  }
  bool remove_file = false;
  if (file.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    file = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("md5_bench_{}.bin", getpid());
    std::cout << fmt::format("writing {} MiB to {}\n", size_mib, file.string());
    if (!WriteTestFile(file, size_mib << 20)) {
      std::cerr << "cannot write the test file\n";
      return 1;
    }
    remove_file = true;
  }
  std::error_code ec;
  const double mib = static_cast<double>(std::filesystem::file_size(file, ec)) / (1 << 20);
  const std::u16string win_path = platform::fs::ToWindowsPath(std::filesystem::absolute(file));
  std::string ours, theirs, context;
  const double t_ours = BestSeconds([&] { ours = base::FileMd5Hex(win_path); });
  const double t_md5sum = BestSeconds([&] { theirs = Md5sum(file); });
  const double t_context = BestSeconds([&] { context = ContextMd5(file); });
  if (remove_file) std::filesystem::remove(file);
  std::cout << fmt::format("FileMd5Hex  {}  {:.3f} s  ({:.0f} MiB/s)\n", ours, t_ours, mib / t_ours);
  std::cout << fmt::format("md5sum      {}  {:.3f} s  ({:.0f} MiB/s)\n", theirs, t_md5sum, mib / t_md5sum);
  std::cout << fmt::format("Md5 context {}  {:.3f} s  ({:.0f} MiB/s)\n", context, t_context, mib / t_context);
  std::cout << fmt::format("ratio FileMd5Hex / md5sum: {:.2f}\n", t_ours / t_md5sum);
  if (ours != theirs || context != theirs) {
    std::cerr << "digests differ\n";
    return 1;
  }
  return 0;
}
