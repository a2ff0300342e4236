/*
 * Puts the process-wide log through whole start, write and stop cycles in forked children, then
 * reads the file they left and checks it in the parent. The parent itself never starts the logger,
 * so each child inherits one that has not been started. A ScopedRoot is made before each fork, so
 * that both processes work out the same log path. Timestamps, function names and peer text need no
 * log file and are checked directly in the parent.
 */
#include "common/log/logger.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "common/log/adapted_log.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::Occurrences;

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

// The whole line is compared, so the length must match what the logger writes. The parentheses
// matter: braces would pick the initializer-list constructor and give the two characters 'A' and
// '='.
const std::string kRule(65, '=');

// The logger starts once per process: each scenario runs in a child process.
void RunInChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit runs no static destructors or atexit handlers, so body has to call Stop itself if its
    // queued lines are to reach the file.
    body();
    // The child's failures are printed there; its exit code carries them.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // A fatal failure in this helper only leaves the helper; the calling test still goes on to its
  // own checks.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scenario failed in its child process";
}

// Worked out anew on each call and not cached, so that it follows the ScopedRoot in force; some
// tests make a new root for each case.
std::filesystem::path LogFolder() {
  return *platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel");
}

// The stem must stay the name that the tests pass to Start, which adds ".log".
std::filesystem::path LogFile() { return LogFolder() / "test_log.log"; }

// Splits at '\n' and keeps empty lines, but a final newline adds no empty last entry: "a\n\nb\n"
// gives "a", "" and "b". A last line without a newline is kept too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // After an unterminated last line this is size + 1, which also ends the loop.
    start = end + 1;
  }
  return out;
}

// Stop joins the writer, so once this returns the file holds everything that was queued, end
// banner included.
void OneRun(const std::function<void()>& between) {
  Logger::GetInstance()->Start("test_log", std::ios_base::app);
  between();
  Logger::GetInstance()->Stop();
}

TEST(Logger, FileHoldsBannersAndLinesInOrder) {
  ScopedRoot root;
  RunInChild([] {
    // The log is not enabled yet, so Log returns before it formats or queues anything; the
    // statement after Stop meets the same check.
    LogCallSite("dropped before start")();
    OneRun([] {
      LogCallSite("value {} and {} and {}")(42, true, "text");
      LogCallSite("")();
      LogCallSite("two\nlines")();
    });
    LogCallSite("dropped after stop")();
  });
  const auto lines = Lines(ReadHostFile(LogFile()));
  // Two empty lines, a rule and the start line open the run; the three statements give four lines,
  // as one holds a newline; the end line and a rule close it: 4 + 4 + 2 = 10.
  ASSERT_EQ(lines.size(), 10u) << ReadHostFile(LogFile());
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kRule);
  const std::string stamp = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  // The banner lines follow these ids with a space and their text, while statements add
  // "[function]: ". The statements here sit in a lambda, so that function is "operator ()".
  const std::string ids = R"(\[\d+\.\d+\])";
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + ids + " log start"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(stamp + ids + R"(\[operator \(\)\]: value 42 and true and text)")))
      << lines[4];
  // An empty message still takes a line of its own, made of the prefix alone.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(stamp + ids + R"(\[operator \(\)\]: )"))) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(stamp + ids + R"(\[operator \(\)\]: two)"))) << lines[6];
  EXPECT_EQ(lines[7], "lines");  // only a message's first line carries the stamp
  EXPECT_TRUE(std::regex_match(lines[8], std::regex(stamp + ids + " log end"))) << lines[8];
  EXPECT_EQ(lines[9], kRule);
  EXPECT_EQ(ReadHostFile(LogFile()).find("dropped"), std::string::npos);
}

TEST(Logger, AppendsRunsSeparatedByTwoEmptyLines) {
  ScopedRoot root;
  RunInChild([] { OneRun([] { LogCallSite("first")(); }); });
  RunInChild([] { OneRun([] { LogCallSite("second")(); }); });
  const std::string text = ReadHostFile(LogFile());
  // The first newline ends the closing rule of the first run; the other two are the empty lines
  // that open the second.
  EXPECT_NE(text.find(kRule + "\n\n\n" + kRule + "\n"), std::string::npos) << text;
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_EQ(text.back(), '\n');
}

TEST(Logger, RepeatedStartAndStopWriteOneBannerEach) {
  ScopedRoot root;
  RunInChild([] {
    Logger::GetInstance()->Stop();  // before any start: writes nothing
    Logger::GetInstance()->Start("test_log", std::ios_base::app);
    // The logger already runs, so this call is ignored, its new name included; the last check
    // looks for the file it would have made.
    Logger::GetInstance()->Start("other_name", std::ios_base::app);
    Logger::GetInstance()->Stop();
    Logger::GetInstance()->Stop();
  });
  const std::string text = ReadHostFile(LogFile());
  auto count = [&](const std::string& what) { return Occurrences(text, what); };
  EXPECT_EQ(count("log start"), 1u);
  EXPECT_EQ(count("log end"), 1u);
  EXPECT_FALSE(std::filesystem::exists(LogFolder() / "other_name.log"));
}

// From now on this process can start no thread: clone3 is "not there" (the
// C library then falls back to clone) and clone finds no resources, as
// when the system's thread limit is reached.
bool RefuseNewThreads() {
  // The program loads the system call number and compares it in turn. A match falls through to the
  // return below it, and a mismatch skips that return. For clone, the first comparison jumps over
  // ENOSYS to the second, which matches and returns EAGAIN. Other calls reach ALLOW.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process. An installed filter cannot be removed, so this belongs in a child process only.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Descriptors of this process open on the log file.
int OpenLogDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With an error code, a descriptor that has gone by now yields an empty path instead of an
    // exception, and so is not counted. The iterator's own descriptor is listed as well, but it
    // points at a directory.
    if (std::filesystem::read_symlink(e.path(), ec) == LogFile()) ++n;
  }
  return n;
}

TEST(Logger, AWriterThatCannotStartLeavesTheLogOffAndNothingOpen) {
  ScopedRoot root;
  RunInChild([] {
    if (!RefuseNewThreads()) std::_Exit(2);
    // The second attempt shows that a failed Start leaves the logger in a state where Start can be
    // called again, with the same clean outcome. Any nonzero exit code fails the scenario in
    // RunInChild; the different values only tell the steps apart.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Logger::GetInstance()->Start("test_log", std::ios_base::app);
      if (OpenLogDescriptors() != 0) std::_Exit(3);
      if (!Logger::GetInstance()->log_path().empty()) std::_Exit(4);
    }
    LogCallSite("never written")();
    Logger::GetInstance()->Stop();
  });
  // Not even the start banner may be there, so it must not reach the file before the writer is
  // known to run.
  EXPECT_EQ(ReadHostFile(LogFile()), "");
}

TEST(Logger, WriterWritesWithoutWaitingForStop) {
  ScopedRoot root;
  RunInChild([] {
    Logger::GetInstance()->Start("test_log", std::ios_base::app);
    LogCallSite("written by the writer")();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stop has not been called yet, so the line can only get there through the running writer. The
    // deadline turns a writer that never wakes into a failure instead of an endless loop.
    while (ReadHostFile(LogFile()).find("written by the writer") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
      std::this_thread::yield();
    }
    Logger::GetInstance()->Stop();
  });
}

TEST(Logger, ManyThreadsLoseNoLine) {
  ScopedRoot root;
  RunInChild([] {
    OneRun([] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < 500; ++i) LogCallSite("t{} i{}")(t, i);
        });
      }
      // All threads must be done before OneRun calls Stop, since a statement made after it is
      // dropped and would upset the count.
      for (auto& th : threads) th.join();
    });
  });
  const auto lines = Lines(ReadHostFile(LogFile()));
  // Four opening lines, 8 * 500 messages and two closing lines make 4006; a lost or doubled line
  // changes the sum.
  EXPECT_EQ(lines.size(), 4u + 8 * 500 + 2);
}

TEST(Logger, ReplacesWhatStandsInPlaceOfTheFolder) {
  struct {
    const char* label;
    bool as_link;
  } cases[] = {{"a file", false}, {"a link to a folder", true}};
  for (const auto& c : cases) {
    ScopedRoot root;
    const auto folder = LogFolder();
    const auto elsewhere = root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Only the parent is created, which leaves the folder's own name free for the file or the
    // link.
    std::filesystem::create_directories(folder.parent_path());
    if (c.as_link) {
      std::filesystem::create_directory_symlink(elsewhere, folder);
    } else {
      testing_support::WriteHostFile(folder, "not a folder");
    }
    RunInChild([] { OneRun([] { LogCallSite("x")(); }); });
    // symlink_status does not follow links, so a link left in place fails here even though it
    // leads to a real folder.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder))) << c.label;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.label;
    EXPECT_NE(ReadHostFile(LogFile()).find("log start"), std::string::npos) << c.label;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The folder that replaces the obstacle must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.label;
  }
}

TEST(Logger, RefusesALinkInPlaceOfTheFile) {
  ScopedRoot root;
  std::filesystem::create_directories(LogFolder());
  const auto target = root.path() / "target.txt";
  testing_support::WriteHostFile(target, "keep");
  std::filesystem::create_symlink(target, LogFile());
  RunInChild([] { OneRun([] { LogCallSite("x")(); }); });
  EXPECT_EQ(ReadHostFile(target), "keep");
}

// Whatever else stands where the log file belongs is kept aside and a fresh
// log written, in the same run; nothing is written through a link and no
// run waits on a FIFO.
TEST(Logger, SetsAsideWhatStandsInPlaceOfTheFile) {
  // Each make function gets the log's path and a target path outside the log folder. Only the last
  // case creates the target; the dangling link needs it to be absent.
  const struct {
    const char* label;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
  } cases[] = {
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const auto& at, const auto&) { std::filesystem::create_directory(at); }},
      {"a link to /dev/zero", [](const auto& at, const auto&) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"a dangling link", [](const auto& at, const auto& target) { std::filesystem::create_symlink(target, at); }},
      {"a link to a file",
       [](const auto& at, const auto& target) {
         testing_support::WriteHostFile(target, "keep");
         std::filesystem::create_symlink(target, at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRoot root;
    std::filesystem::create_directories(LogFolder());
    const auto target = root.path() / "target.txt";
    c.make(LogFile(), target);
    // RunInChild is no use here, because its waitpid would block for good on a child that hangs.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OneRun([] { LogCallSite("x")(); });
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // A run held by the FIFO fails the case instead of hanging the test.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // A pidfd becomes readable when its process ends, which lets poll wait for the child with a
    // time limit.
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = ::poll(&ended, 1, 60000) == 1;
    ::close(pidfd);
    // The kill makes sure that the waitpid below returns. The child has not been reaped yet, so
    // its pid cannot have passed to another process.
    if (!done) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked only after the waitpid, so that a failure leaves no zombie behind.
    ASSERT_TRUE(done) << "the run waited on what stands at the log's path";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // What still stands there (a FIFO) is never read: that would wait for
    // a writer for good.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(LogFile()))) {
      // A non-fatal failure with continue lets the remaining cases run, where an ASSERT would
      // leave the test.
      ADD_FAILURE() << "no fresh log file in its place";
      continue;
    }
    const std::string log = ReadHostFile(LogFile());
    EXPECT_NE(log.find("log start"), std::string::npos) << log;
    EXPECT_NE(log.find("]: the log's path held no regular file; it is kept as "), std::string::npos) << log;
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
      // rfind with position 0 can only match at the start, so this is a prefix test, and its
      // result adds 0 or 1.
      kept += entry.path().filename().string().rfind("test_log.log.corrupt-", 0) == 0;
    }
    EXPECT_EQ(kept, 1u);
    // exists is false for the dangling link's target as long as nothing was written through the
    // link. Had the log created it, the content would differ from "keep" and the case would fail.
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(ReadHostFile(target), "keep");
    }
  }
}

TEST(Logger, WriteToLogImplNamesItself) {
  ScopedRoot root;
  // The braces in the argument must come out unchanged, which shows that the text is not formatted
  // a second time. The line names WriteToLogImpl and not the lambda that calls it.
  RunInChild([] { OneRun([] { WriteToLogImpl("{}", "dump {} stays"); }); });
  EXPECT_NE(ReadHostFile(LogFile()).find("][WriteToLogImpl]: dump {} stays\n"), std::string::npos)
      << ReadHostFile(LogFile());
}

TEST(Logger, TimestampIsZeroPadded) {
  // FormatTimestamp uses local time, so the zone is pinned, and tzset makes the C library read it
  // again.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2021-03-07 09:05:02.041 UTC
  const int64_t ticks = (int64_t{1615107902} * 1000 + 41) * 10'000;
  EXPECT_EQ(Logger::FormatTimestamp(ticks), "[03-07 09:05:02.041] ");
  EXPECT_EQ(Logger::FormatTimestamp(ticks - 340'000), "[03-07 09:05:02.007] ");
}

namespace ns {
// Each member feeds its own compiler-reported signature to BareFunctionName, so the test covers
// real signatures. The equality operator compares no objects: it returns whether its own name came
// out right.
struct Widget {
  static std::string Method() { return Logger::BareFunctionName(std::source_location::current().function_name()); }
  bool operator==(const Widget&) const {
    return Logger::BareFunctionName(std::source_location::current().function_name()) == "operator==";
  }
  std::string operator()() const { return Logger::BareFunctionName(std::source_location::current().function_name()); }
};
template <typename T>
std::string Templated(T) {
  // Compilers may add the template arguments to the signature, as in "[with T = int]", and these
  // must not end up in the name.
  return Logger::BareFunctionName(std::source_location::current().function_name());
}
}  // namespace ns

TEST(Logger, BareFunctionNames) {
  EXPECT_EQ(ns::Widget::Method(), "Method");
  EXPECT_TRUE(ns::Widget{} == ns::Widget{});
  EXPECT_EQ(ns::Widget{}(), "operator ()");
  EXPECT_EQ(ns::Templated(1), "Templated");
  EXPECT_EQ([] { return Logger::BareFunctionName(std::source_location::current().function_name()); }(), "operator ()");
  EXPECT_EQ(Logger::BareFunctionName("int main()"), "main");
  EXPECT_EQ(Logger::BareFunctionName("int WinMain(HINSTANCE, HINSTANCE, LPSTR, int)"), "WinMain");
  // The parameter list holds "::", a comma and a space of its own, none of which may be taken for
  // the place where the name starts.
  EXPECT_EQ(Logger::BareFunctionName("std::vector<int> a::b::Get(std::map<int, int>) const"), "Get");
  EXPECT_EQ(Logger::BareFunctionName("std::string GetInstallSource(const std::string&)"), "GetInstallSource");
}

}  // namespace

// What a peer sent stays one line of text in the log.
TEST(PeerText, WritesControlBytesAsEscapes) {
  // The explicit length 3 keeps the zero byte in the input; built from the plain literal, the
  // string would end after "a". The bytes above 0x7f in the path case must pass through unchanged.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"client", "client"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\r\nnext", "line\\x0d\\x0anext"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"C:\\dl\\caf\xc3\xa9.7z", "C:\\dl\\caf\xc3\xa9.7z"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerText(c.in), c.out);
}
