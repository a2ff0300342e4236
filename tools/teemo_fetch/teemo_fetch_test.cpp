// teemo-fetch as a second process: killed in the middle of a download and
// started again, it continues from the resume index.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"

extern char** environ;

namespace {

using range_server::Faults;
using range_server::RangeServer;
using testing_support::ScopedRoot;

constexpr uint32_t kSeed = 5;
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr auto kDeadline = std::chrono::seconds(100);

// teemo-fetch with its standard output on a pipe, read line by line.
class Fetch {
 public:
  Fetch(const std::string& url, const std::string& target, int threads, std::vector<std::string> extra = {},
        int stderr_fd = -1)
      : Fetch(Args(url, target, threads, std::move(extra)), stderr_fd) {}
  // The program with these arguments after its name; its standard error
  // goes to `stderr_fd` when one is given.
  explicit Fetch(std::vector<std::string> args, int stderr_fd = -1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    const std::string program = Program();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  static std::string Program() { return std::string(NUVAREL_BIN_DIR) + "/teemo-fetch"; }
  ~Fetch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // The next line; false at the end of the output or the deadline.
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      const ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buffer_.append(tmp, static_cast<size_t>(n));
    }
  }
  void Kill() { kill(pid_, SIGKILL); }
  // Every line up to the end of its output, the last one in *last; then its
  // exit status.
  int Finish(std::chrono::steady_clock::time_point deadline, std::string* last) {
    std::string line;
    while (ReadLine(line, deadline)) *last = line;
    return Wait();
  }
  // The exit status, or -1 (killed or not started).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::vector<std::string> Args(const std::string& url, const std::string& target, int threads,
                                       std::vector<std::string> extra) {
    std::vector<std::string> args = {"--threads", std::to_string(threads)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {url, target});
    return args;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

bool SameAsPattern(const std::filesystem::path& path, int64_t size) {
  return RangeServer::FileMatchesPattern(path, kSeed, size);
}

// The shared libraries a 64-bit ELF program names (DT_NEEDED), in order;
// empty when the file is not one or is malformed.
std::vector<std::string> NeededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto read = [&image](uint64_t offset, auto* out) {
    if (offset > image.size() || image.size() - offset < sizeof *out) return false;
    std::memcpy(out, image.data() + offset, sizeof *out);
    return true;
  };
  Elf64_Ehdr header;
  if (!read(0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return {};
  }
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!read(header.e_phoff + i * header.e_phentsize, &segment)) return {};
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  uint64_t strings = 0;
  std::vector<uint64_t> names;
  for (uint64_t at = dynamic.p_offset; at + sizeof(Elf64_Dyn) <= dynamic.p_offset + dynamic.p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    if (!read(at, &entry) || entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
    if (entry.d_tag == DT_NEEDED) names.push_back(entry.d_un.d_val);
  }
  // The string table is named by its address; the segment that loads it
  // gives its place in the file.
  uint64_t strings_offset = 0;
  bool found = false;
  for (const Elf64_Phdr& load : loads) {
    if (strings >= load.p_vaddr && strings < load.p_vaddr + load.p_filesz) {
      strings_offset = strings - load.p_vaddr + load.p_offset;
      found = true;
    }
  }
  if (!found) return {};
  std::vector<std::string> needed;
  for (uint64_t name : names) {
    if (strings_offset + name >= image.size()) return {};
    needed.emplace_back(image.c_str() + strings_offset + name);
  }
  return needed;
}

// Runs teemo-fetch for `target` (the host file `host`, in a folder of its
// own) from `server`'s pattern file /f of `size` bytes, kills it with
// SIGKILL after its index has been written, and runs it again to its end.
// It loses at most the progress since that index: what it fetches again is
// no more than the last ten seconds of its progress (20 reports at 500 ms,
// with one second to spare for the pass in which the index was written),
// and it leaves the file alone in its folder, nothing set aside.
void KillMidwayAndRerun(RangeServer& server, const std::string& target, const std::filesystem::path& host,
                        int64_t size) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<int64_t> progress;
  {
    Fetch fetch(server.Url("/f"), target, 3);
    ASSERT_TRUE(fetch.started());
    std::string line;
    // Mid-way, with an index on disk and more than the window of progress
    // reports behind.
    while (fetch.ReadLine(line, deadline)) {
      long long done = 0, total = 0;
      if (std::sscanf(line.c_str(), "progress %lld %lld", &done, &total) != 2) continue;
      EXPECT_EQ(total, size);
      progress.push_back(done);
      if (progress.size() >= 28 && std::filesystem::exists(host.string() + ".efdindex")) break;
    }
    ASSERT_GE(progress.size(), 28u);
    ASSERT_LT(progress.back(), size);
    fetch.Kill();
    EXPECT_EQ(fetch.Wait(), -1);
  }
  EXPECT_FALSE(std::filesystem::exists(host));
  const size_t first_requests = server.requests().size();

  Fetch again(server.Url("/f"), target, 3);
  ASSERT_TRUE(again.started());
  std::string line, last;
  while (again.ReadLine(line, deadline)) last = line;
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(last, "result 0 SUCCESSED");
  EXPECT_TRUE(SameAsPattern(host, size));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(host.parent_path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{host.filename().string()}) << "an index, a part or a copy set aside left";

  // The second run asked only for the bytes the index lacked: every range
  // it asked for continues a slice, none starts one afresh.
  const auto requests = server.requests();
  int resumed = 0;
  for (size_t i = first_requests; i < requests.size(); ++i) {
    if (requests[i].method != "GET") continue;
    EXPECT_NE(requests[i].range, "bytes=0-10485759");
    EXPECT_NE(requests[i].range, "bytes=10485760-20971519");
    ++resumed;
  }
  EXPECT_GE(resumed, 1);
  const int64_t fetched_again = server.body_bytes_sent() - size;
  const size_t window = 22;
  const int64_t recent = progress.back() - progress[progress.size() - 1 - window];
  EXPECT_LE(fetched_again, recent) << "fetched again " << fetched_again << " bytes; last 11 s of progress " << recent;
  std::printf("fetched again %lld bytes, last 11 s of progress %lld bytes\n", static_cast<long long>(fetched_again),
              static_cast<long long>(recent));
}

// The pattern file /f of `size` bytes, slices of 10 MiB, 10 MiB and
// 4 MiB + 1 byte fetched at 20 s for the 10 MiB ones.
std::unique_ptr<RangeServer> SlowServer(int64_t size) {
  auto server = RangeServer::Start(false);
  if (server == nullptr) return server;
  server->AddPatternFile("/f", size, kSeed);
  Faults faults;
  faults.throttle_bytes_per_second = 512 * kKiB;  // per connection
  server->SetFaults(faults);
  return server;
}

// In a root of the test's own user.
TEST(TeemoFetchTest, KilledDownloadResumesFromTheIndex) {
  ScopedRoot root;
  const int64_t size = 24 * kMiB + 1;
  auto server = SlowServer(size);
  ASSERT_NE(server, nullptr);
  KillMidwayAndRerun(*server, "C:\\dl\\file.bin", root.drive_c() / "dl/file.bin", size);
}

// As a normal user in their own root whose download folder has a default
// ACL naming them (as `setfacl -d -m u:<user>:rwx` leaves it), the
// temporary file and the index teemo-fetch makes there inherit an ACL that
// lets nobody else write: they are the user's own, so the rerun continues
// them instead of starting again and setting them aside.
TEST(TeemoFetchTest, KilledAsAUserBelowADefaultAclItResumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  constexpr uid_t kUser = 65534;  // nobody
  ScopedRoot root;
  const auto dl = root.drive_c() / "dl";
  std::filesystem::create_directories(dl);
  for (const auto& p : {root.path(), root.drive_c(), dl}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0700), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:" + std::to_string(kUser) + ":rwx " + dl.string()).c_str()), 0);
  const int64_t size = 24 * kMiB + 1;
  auto server = SlowServer(size);
  ASSERT_NE(server, nullptr);
  KillMidwayAndRerun(*server, "C:\\dl\\file.bin", dl / "file.bin", size);
  if (HasFatalFailure()) return;
  // The user's file, under the ACL it inherited.
  struct stat st {};
  ASSERT_EQ(::stat((dl / "file.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_GT(::getxattr((dl / "file.bin").c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

// What teemo-fetch answers for targets and urls it must refuse, as the
// facade does, and that it still fetches over https with an extra authority.
TEST(TeemoFetchTest, RefusedUrlsAndTargetsWriteNothing) {
  ScopedRoot root;
  auto server = RangeServer::Start(false);
  auto tls = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(tls, nullptr);
  server->AddPatternFile("/f", 5000, kSeed);
  server->AddRedirect("/to-file", "file:///etc/hostname");
  server->AddRedirect("/to-ftp", "ftp://127.0.0.1:1/f");
  tls->AddPatternFile("/f", 5000, kSeed);
  const auto dl = root.drive_c() / "dl";
  std::filesystem::create_directories(dl);
  const auto folder = root.drive_c() / "new";  // a target folder that does not exist yet
  const std::string ca = tls->ca_file();
  struct Case {
    const char* name;
    std::string url, target;
    int code;
    std::string last;
  } cases[] = {
      {"host folder with a slash", server->Url("/f"), folder.string() + "/", 4, "result 4 INVALID_TARGET_FILE_PATH"},
      {"host folder with a dot", server->Url("/f"), folder.string() + "/.", 4, "result 4 INVALID_TARGET_FILE_PATH"},
      {"windows folder", server->Url("/f"), "C:\\new\\", 4, "result 4 INVALID_TARGET_FILE_PATH"},
      {"file url", "file:///etc/hostname", "C:\\dl\\x.bin", 2, "result 2 INVALID_URL"},
      {"existing host folder without a slash", server->Url("/f"), dl.string(), 4, "result 4 INVALID_TARGET_FILE_PATH"},
      {"redirect to a file", server->Url("/to-file"), "C:\\dl\\x.bin", 2, "result 2 INVALID_URL"},
      {"redirect to ftp", server->Url("/to-ftp"), "C:\\dl\\x.bin", 2, "result 2 INVALID_URL"},
      {"https without the authority", tls->Url("/f"), "C:\\dl\\x.bin", 31, "result 31 FETCH_FILE_INFO_FAILED"},
  };
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch fetch(c.url, c.target, 1);
    ASSERT_TRUE(fetch.started());
    std::string line, last;
    while (fetch.ReadLine(line, deadline)) last = line;
    EXPECT_EQ(fetch.Wait(), c.code);
    EXPECT_EQ(last, c.last);
    EXPECT_TRUE(std::filesystem::is_empty(dl));
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  // The same https url with the test authority is fetched.
  Fetch fetch(tls->Url("/f"), (dl / "x.bin").string(), 2, {"--ca-bundle", ca});
  ASSERT_TRUE(fetch.started());
  std::string line, last;
  while (fetch.ReadLine(line, deadline)) last = line;
  EXPECT_EQ(fetch.Wait(), 0);
  EXPECT_EQ(last, "result 0 SUCCESSED");
  EXPECT_TRUE(SameAsPattern(dl / "x.bin", 5000));
}

// The README's teemo-fetch commands, each run as written (the program in
// the build's folder, the test server's address for URL) in a fresh root:
// each ends 0 with the file where it names it, a drive's root included.
TEST(TeemoFetchTest, TheReadmesCommandsWorkAsWritten) {
  std::ifstream readme(std::string(NUVAREL_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> commands;
  for (std::string line; std::getline(readme, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> command{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (!command.empty() && command.front() == "build/bin/teemo-fetch") commands.push_back(std::move(command));
  }
  ASSERT_FALSE(commands.empty()) << "the README names no teemo-fetch command";
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f", 300 * kKiB, kSeed);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (std::vector<std::string> command : commands) {
    SCOPED_TRACE(command.back());
    ScopedRoot root;
    command.erase(command.begin());
    for (std::string& word : command) {
      if (word == "URL") word = server->Url("/f");
    }
    const std::string target = command.back();
    ASSERT_TRUE(target.starts_with("C:\\")) << "a target the test does not map";
    std::string host = target.substr(3);
    std::replace(host.begin(), host.end(), '\\', '/');
    Fetch fetch(command);
    ASSERT_TRUE(fetch.started());
    std::string last;
    EXPECT_EQ(fetch.Finish(deadline, &last), 0);
    EXPECT_EQ(last, "result 0 SUCCESSED");
    EXPECT_TRUE(SameAsPattern(root.drive_c() / host, 300 * kKiB));
  }
}

// Run through sudo in a root that a normal user (nobody) owns, teemo-fetch
// downloads as that user: the file is the user's. In a root of root's that
// everyone may change it ends at its start with exit code 111 and writes
// nothing.
TEST(TeemoFetchTest, ElevatedItWorksInTheRootAsTheUserWhoMayChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f", 5000, kSeed);
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    int code;
  } kCases[] = {
      {"the user's root", 65534, 0700, 0},
      {"a root of root's that everyone may change", 0, 0777, 111},
  };
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    const auto dl = root.drive_c() / "dl";
    std::filesystem::create_directories(dl);
    for (const auto& p : {root.path(), root.drive_c(), dl}) ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), c.mode), 0);
    Fetch fetch(server->Url("/f"), "C:\\dl\\x.bin", 1);
    ASSERT_TRUE(fetch.started());
    std::string line;
    while (fetch.ReadLine(line, deadline)) {
    }
    EXPECT_EQ(fetch.Wait(), c.code);
    struct stat st {};
    if (c.code == 0) {
      ASSERT_EQ(::stat((dl / "x.bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_TRUE(SameAsPattern(dl / "x.bin", 5000));
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(dl));
    }
  }
}

// A folder made for a test with mkdtemp below /tmp, given to `owner` with
// `mode`; removed with what it holds.
class TempFolder {
 public:
  TempFolder(uid_t owner, mode_t mode) {
    char name[] = "/tmp/teemo_fetch_XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path_ = name;
    if (::chown(name, owner, owner) != 0 || ::chmod(name, mode) != 0) path_.clear();
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Run as root, teemo-fetch writes only where no other user may lead it: a
// target below another user's link (to a folder only root may write) or
// below a folder of theirs is refused with one line and status 20, and
// nothing is written where the link leads. A target below root's own
// folders is fetched.
TEST(TeemoFetchTest, AsRootItRefusesATargetAnotherUserMayLeadItTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;  // nobody
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f", 5000, kSeed);
  ScopedRoot root;
  TempFolder home(kUser, 0755);  // the user's
  TempFolder system(0, 0755);    // only root may write it
  TempFolder roots(0, 0755);     // root's own place for downloads
  ASSERT_FALSE(home.path().empty() || system.path().empty() || roots.path().empty());
  // The user's link in a folder of root's, to the folder only root may write.
  std::filesystem::create_directory_symlink(system.path(), roots.path() / "dl");
  ASSERT_EQ(::lchown((roots.path() / "dl").c_str(), kUser, kUser), 0);
  const struct {
    const char* name;
    std::filesystem::path target;
    int code;
    std::string said;  // in the one line of its standard error
  } kCases[] = {
      {"below the user's link", roots.path() / "dl/blob.bin", 20,
       "user nobody (65534) may change it: the link " + (roots.path() / "dl").string() + " is theirs"},
      {"in the user's folder", home.path() / "blob.bin", 20,
       "user nobody (65534) may change it: the folder " + home.path().string() + " is theirs"},
      {"in a folder of root's not made yet", roots.path() / "new/blob.bin", 0, ""},
  };
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path err = root.path() / "stderr";
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    Fetch fetch(server->Url("/f"), c.target.string(), 1, {}, err_fd);
    ::close(err_fd);
    ASSERT_TRUE(fetch.started());
    std::string last;
    EXPECT_EQ(fetch.Finish(deadline, &last), c.code);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::filesystem::is_empty(system.path())) << "written where the user's link leads";
    if (c.code == 0) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(SameAsPattern(c.target, 5000));
    } else {
      EXPECT_EQ(last, "result 20 CREATE_TARGET_FILE_FAILED");
      EXPECT_TRUE(said.starts_with("teemo-fetch: " + c.target.string() + " is not written: ")) << said;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_FALSE(std::filesystem::exists(c.target));
    }
  }
}

// The downloader as a command loads the libraries of a download (libcurl,
// OpenSSL, ...) and none that only other parts of the installer use: each
// one mapped and relocated costs every start (a small download from a
// local server spent a quarter of its time in the dynamic loader when the
// program named 60 libraries, the registry's database and the archive,
// notification and HTTP-fallback libraries among them).
TEST(TeemoFetchTest, LoadsNoLibraryOfTheInstallersOtherParts) {
  const std::vector<std::string> needed = NeededLibraries(std::string(NUVAREL_BIN_DIR) + "/teemo-fetch");
  const auto names = [&needed](std::string_view part) {
    for (const std::string& name : needed) {
      if (name.find(part) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(names("libcurl")) << "the program's libraries were not read";
  for (const char* other : {"libsqlite3", "libarchive", "libnotify", "libglib", "libgobject", "libgio",
                            "libcpp-httplib", "libX11", "libnl-", "libproxy"}) {
    EXPECT_FALSE(names(other)) << other;
  }
}

}  // namespace
