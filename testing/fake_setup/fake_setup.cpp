// fake_setup: what a component's setup program does, for tests. Copied into
// a component archive as "Setup.exe" beside "fake_setup.json":
//
//   {"exit_code": 0,                        the code it ends with
//    "install_to": "Application",           folder below the install folder
//                                           (HKLM product key "InstallPath");
//                                           "" is the install folder itself
//    "files": "payload",                    folder beside it whose tree is
//                                           copied there
//    "values": [{"hive": "HKLM", "key": "...", "name": "...",
//                "text": "..."}]}           REG_SZ values it writes
//    "hang": true,                          never ends, installing nothing
//                                           (a setup program that hangs)
//    "wait_for": "setup_gate",              a FIFO in NUVAREL_ROOT: opened
//                                           for reading and read to its end
//                                           before anything is installed, so
//                                           a test holds the program there
//                                           until it opens the other end
//    "raise": 15}                           raises that signal on itself
//                                           before installing (a setup
//                                           program that a signal ends)
//
// Started through testing/fake_setup.h's stub, it takes the stub's path from
// FAKE_SETUP_SELF as its own.
//
// Every key is optional. Before anything else it appends one JSON line
// {"program": ..., "args": [...], "pid": ..., "euid": ...} to
// <NUVAREL_ROOT>/fake_setup_calls.jsonl, so a test reads the argument vector
// each start got, in order, and can find a process that is still running.
// Then, for its whole life, it holds an exclusive flock on
// <NUVAREL_ROOT>/fake_setup.running; a start that finds it held appends
// {"pid": ..., "beside": <the holder's pid>} to
// <NUVAREL_ROOT>/fake_setup_overlaps.jsonl, so a test sees two setup
// programs that ran at the same time, and goes on as usual.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "platform/files/fs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char16_t kProductKey[] = u"SOFTWARE\\Corvane\\Nuvarel";

void Record(const std::vector<std::string>& argv) {
  const char* root = std::getenv("NUVAREL_ROOT");
  if (!root) return;
  json line{{"program", argv.empty() ? "" : argv[0]},
            {"args", std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end())},
            {"pid", ::getpid()},
            {"euid", ::geteuid()}};
  const std::string text = line.dump() + "\n";
  // One write with O_APPEND: lines of parallel starts never interleave.
  const int fd =
      ::open((fs::path(root) / "fake_setup_calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Takes the lock of running setup programs for the rest of the process's
// life (the descriptor stays open); records an overlap when another holds it.
void HoldRunningLock() {
  const char* root = std::getenv("NUVAREL_ROOT");
  if (!root) return;
  const int fd = ::open((fs::path(root) / "fake_setup.running").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The holder's pid, for the overlap lines of later starts.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return;
  }
  char holder[32] = {};
  (void)!::pread(fd, holder, sizeof holder - 1, 0);
  ::close(fd);
  const std::string text = json{{"pid", ::getpid()}, {"beside", std::atoi(holder)}}.dump() + "\n";
  const int out =
      ::open((fs::path(root) / "fake_setup_overlaps.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  (void)!::write(out, text.data(), text.size());
  ::close(out);
}

// Copies one regular file as cp does: copy_file_range in large steps, so
// the kernel moves the bytes without a buffer of ours. Where the kernel
// cannot do that between these two files, std::filesystem copies it. Its
// time counts in every install benchmark.
bool CopyRegularFile(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  off_t left = st.st_size;
  bool ok = true;
  bool fall_back = false;
  while (left > 0) {
    const ssize_t n =
        ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min<off_t>(left, 1 << 30)), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    fall_back =
        n < 0 && left == st.st_size && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP);
    ok = false;
    break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!fall_back) return ok;
  std::error_code ec;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// The tree below `from` into `to` (made when missing), files overwritten.
bool CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().lexically_relative(from);
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
    } else if (it->is_regular_file(ec)) {
      if (!CopyRegularFile(it->path(), target)) return false;
    } else {
      fs::copy(it->path(), target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return false;
  }
  return !ec;
}

bool Install(const fs::path& self_dir, const json& manifest) {
  if (manifest.contains("install_to")) {
    const std::u16string install = base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u"");
    if (install.empty()) return false;
    const std::string below = manifest["install_to"].get<std::string>();
    const std::u16string target = below.empty() ? install : install + u"\\" + base::Utf8ToWide(below);
    const auto host = platform::fs::ToHostPath(target);
    if (!host) return false;
    const fs::path files = self_dir / manifest.value("files", std::string("payload"));
    if (!CopyTree(files, *host)) return false;
  }
  for (const json& value : manifest.value("values", json::array())) {
    const auto hive = value.at("hive") == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    if (!base::RegWriteString(hive, base::Utf8ToWide(value.at("key").get<std::string>()),
                              base::Utf8ToWide(value.at("name").get<std::string>()),
                              base::Utf8ToWide(value.at("text").get<std::string>()))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (const char* stub = std::getenv("FAKE_SETUP_SELF")) {
    self = stub;
    if (!args.empty()) args[0] = base::WideToUtf8(platform::fs::ToWindowsPath(fs::absolute(self)));
  }
  Record(args);
  HoldRunningLock();
  const fs::path self_dir = self.parent_path();
  json manifest = json::object();
  std::ifstream in(self_dir / "fake_setup.json");
  if (in) {
    try {
      manifest = json::parse(in);
    } catch (const std::exception& e) {
      std::cerr << "fake_setup: bad manifest: " << e.what() << "\n";
      return 90;
    }
  }
  if (manifest.value("hang", false)) {
    for (;;) ::pause();
  }
  if (manifest.contains("wait_for")) {
    const char* root = std::getenv("NUVAREL_ROOT");
    const fs::path gate = fs::path(root ? root : "") / manifest["wait_for"].get<std::string>();
    int fd;
    do {
      fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 93;
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }
  if (manifest.contains("raise")) ::raise(manifest["raise"].get<int>());
  try {
    if (!Install(self_dir, manifest)) return 91;
  } catch (const std::exception& e) {
    std::cerr << "fake_setup: " << e.what() << "\n";
    return 92;
  }
  return manifest.value("exit_code", 0);
}
