/*
 * Drives the log from both ends and checks what lands in the file. Most scenarios build a Logger
 * of their own on a path under a ScopedRoot; the one that uses FARSEL_LOG statements runs in a
 * forked child, since the switches and the process log are shared by the whole process. The writer
 * thread fills the file some time after Log returns, so the text is read back once Shutdown has
 * joined that thread, or polled for with WaitFor. Expected line counts include the "Start..." and
 * " End..." lines that the logger adds itself.
 */
#include "farsel_sdk/src/report/utils/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace Farsel {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

const std::string kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3})";

// Splits at newlines without an empty last entry: "a\nb\n" gives two lines. For a last line with
// no newline, end is npos and the huge count is clamped by substr.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The pattern has to cover the whole line, so stray text before the time or after the message
// fails too.
bool Matches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

// The process log exists once per process: each scenario runs in a child.
void RunInChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    // _exit skips destructors and exit handlers, which would otherwise run on the child's copy of
    // the parent's state. The exit code is the only way an EXPECT failure in the child reaches the
    // parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Polls every 5 ms and gives up after 60 seconds, so a writer that never gets there fails the test
// instead of hanging it.
template <typename Predicate>
bool WaitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Probe {
  static void Report(const std::string& text) { FARSEL_LOG(kError) << "kept " << text; }
};

TEST(SdkLog, LinesBetweenStartAndEnd) {
  ScopedRoot root;
  const fs::path path = root.path() / "farsel_report.log";
  for (int run = 0; run < 2; ++run) {
    Logger log(path.string());
    log.Start();
    log.Log(kWarn, "/src/report/storage.cpp", "RequestStorage::Init", 42, 1234, "h\xC3\xA9llo");
    log.Shutdown();
  }
  const auto lines = Lines(ReadHostFile(path));
  ASSERT_EQ(lines.size(), 6u) << ReadHostFile(path);  // two runs appended
  // Each run leaves three lines, so the runs begin at index 0 and 3.
  for (size_t run : {0u, 3u}) {
    EXPECT_TRUE(
        Matches(lines[run], kTime + R"( \[tid=\d+\]\[Info\]\[log\.cpp:Farsel::Logger::Start@:\d+\] Start\.\.\.)"))
        << lines[run];
    EXPECT_TRUE(Matches(lines[run + 1],
                        kTime + R"( \[tid=1234\]\[Warn\]\[storage\.cpp:RequestStorage::Init@:42\] h\xC3\xA9llo)"))
        << lines[run + 1];
    EXPECT_TRUE(Matches(lines[run + 2], kTime + " End\\.\\.\\.")) << lines[run + 2];
  }
}

TEST(SdkLog, LevelNamesAndTime) {
  EXPECT_STREQ(LevelName(kDebug), "Info");
  EXPECT_STREQ(LevelName(kInfo), "Info");
  EXPECT_STREQ(LevelName(kWarn), "Warn");
  EXPECT_STREQ(LevelName(kError), "Error");
  // FromUnixMs converts to local time, so the zone must be fixed before the expected text can be.
  // localtime_r need not reread TZ by itself, hence tzset.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1700000000007 ms splits into 1700000000 s and a rest of 7 ms, printed as 007.
  EXPECT_EQ(FormatLogTime(LogTime::FromUnixMs(1'700'000'000'007)), "2023-11-14 22:13:20:007");
}

TEST(SdkLog, QualifiedFunctionNames) {
  const struct {
    const char* signature;
    const char* name;
  } cases[] = {
      {"static void FarselClient::InitSDK(const FarselConfig&)", "FarselClient::InitSDK"},
      {"void Farsel::Logger::Start()", "Farsel::Logger::Start"},
      {"Farsel::Logger::Logger(std::string, uint64_t)", "Farsel::Logger::Logger"},
      {"std::map<std::__cxx11::basic_string<char>, int> RequestStorage::Load(int)", "RequestStorage::Load"},
      {"const char* Farsel::LevelName(int32_t)", "Farsel::LevelName"},
      {"static void FarselClient::Report(const string&, const ParamMap&)::<lambda()>", "FarselClient::Report"},
      {"bool Filter::operator()(int) const", "Filter::operator()"},
      {"bool operator<(const A&, const B&)", "operator<"},
      {"void Apply(T) [with T = int]", "Apply"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.signature), c.name) << c.signature;
}

TEST(SdkLog, StatementsFollowTheSwitches) {
  ScopedRoot root;
  const fs::path path = root.path() / "farsel_report.log";
  RunInChild([&] {
    // Must precede the first statement that passes the switches, because GetInstance reads the
    // path only once.
    Logger::SetProcessLogPathForTesting(path.string());
    SetLogOff(true);
    FARSEL_LOG(kError) << "not while off";
    EXPECT_FALSE(fs::exists(path));  // nothing logged, so no file and no writer

    SetLogOff(false);
    SetMinLogLevel(kError);
    FARSEL_LOG(kWarn) << "below the minimum";
    Probe::Report("caf\xC3\xA9 \xFF" + std::to_string(-5));
    // 4000000000 does not fit a signed 32-bit integer; it prints unchanged because the template
    // widens unsigned types to uint64_t.
    FARSEL_LOG(kError) << int64_t{-9} << " " << uint32_t{4000000000u};
    ShutdownLog();
    FARSEL_LOG(kError) << "after shutdown";
  });
  const auto lines = Lines(ReadHostFile(path));
  // "Start...", the two error statements and " End...". The start line is there despite the
  // minimum of kError because Start queues it straight through Logger::Log, which does not look at
  // the switches.
  ASSERT_EQ(lines.size(), 4u) << ReadHostFile(path);
  EXPECT_NE(lines[0].find("Start..."), std::string::npos);
  EXPECT_TRUE(
      Matches(lines[1],
              kTime + R"( \[tid=\d+\]\[Error\]\[log_test\.cpp:.*Probe::Report@:\d+\] kept caf\xC3\xA9 \xEF\xBF\xBD-5)"))
      << lines[1];
  EXPECT_TRUE(Matches(lines[2], ".*\\] -9 4000000000")) << lines[2];
  EXPECT_TRUE(Matches(lines[3], kTime + " End\\.\\.\\.")) << lines[3];
}

TEST(SdkLog, RotatesPastTheThreshold) {
  ScopedRoot root;
  const fs::path path = root.path() / "farsel_report.log";
  const fs::path backup = root.path() / "farsel_report.log.bak";
  WriteHostFile(backup, "older backup\n");
  Logger log(path.string(), /*rotate_bytes=*/200);
  log.Start();
  log.Log(kInfo, "a.cpp", "F", 1, 1, std::string(300, 'x'));
  // Without this wait the next line could join the same batch as the long one and end up in the
  // backup. The start line alone stays under 200 bytes; the 300 x's push the file past the limit.
  ASSERT_TRUE(WaitFor([&] { return ReadHostFile(backup).find("xxx") != std::string::npos; }));
  log.Log(kInfo, "a.cpp", "F", 2, 1, "after rotation");
  log.Shutdown();

  const std::string rotated = ReadHostFile(backup);
  EXPECT_EQ(rotated.find("older backup"), std::string::npos);
  EXPECT_NE(rotated.find("Start..."), std::string::npos);
  const auto lines = Lines(ReadHostFile(path));
  // The file opened after a rotation gets no "Start..." line. Its two lines come to about 100
  // bytes, so shutdown does not rotate again.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("after rotation"), std::string::npos);
  EXPECT_NE(lines[1].find(" End..."), std::string::npos);
}

TEST(SdkLog, NoLineIsLostAtShutdown) {
  ScopedRoot root;
  const fs::path path = root.path() / "farsel_report.log";
  Logger log(path.string());
  log.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Log(kInfo, "a.cpp", "F", i, static_cast<uint32_t>(t), "line");
    });
  }
  // Joined before Shutdown, since a line logged after the stop is refused and the count would fall
  // short.
  for (auto& thread : threads) thread.join();
  log.Shutdown();
  log.Log(kInfo, "a.cpp", "F", 0, 0, "dropped after shutdown");
  EXPECT_EQ(Lines(ReadHostFile(path)).size(), 1u + 800u + 1u);  // start, the lines, end
}

TEST(SdkLog, NeverWritesThroughALink) {
  ScopedRoot root;
  const fs::path target = root.path() / "elsewhere";
  const fs::path link = root.path() / "farsel_report.log";
  WriteHostFile(target, "precious\n");
  fs::create_symlink(target, link);
  Logger log(link.string());
  log.Start();
  log.Shutdown();
  // An open that followed the link would have appended the start and end lines here.
  EXPECT_EQ(ReadHostFile(target), "precious\n");
}

// Whatever stands at the log's path other than a regular file (a FIFO would
// hold the writer thread for good) is set aside, and the log is written.
TEST(SdkLog, WhatIsNoFileAtTheLogsPathIsSetAside) {
  for (const testing_support::Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    ScopedRoot root;
    const fs::path path = root.path() / "farsel_report.log";
    testing_support::Make(kind, path);
    testing_support::WithoutHanging(path, [&] {
      Logger log(path.string());
      log.Start();
      log.Log(kWarn, "a.cpp", "F", 1, 1, "kept");
      log.Shutdown();
      // Reached only when Shutdown has joined the writer, which a writer stuck opening the path
      // would prevent.
      return true;
    });
    EXPECT_EQ(Lines(ReadHostFile(path)).size(), 3u);
    // symlink_status does not follow links, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(root.path())) {
      kept = kept || entry.path().filename().string().starts_with("farsel_report.log.corrupt-");
    }
    EXPECT_TRUE(kept);
  }
}

TEST(SdkLog, LogFileBesideTheExecutableElseInTheStateFolder) {
  ScopedRoot root;
  fs::create_directories(root.path() / "bin");
  // Only the folder is examined; the executable itself need not exist.
  EXPECT_EQ(Logger::ChooseLogPath((root.path() / "bin" / "NuvarelInstaller").string()),
            (root.path() / "bin" / "farsel_report.log").string());

  setenv("XDG_STATE_HOME", (root.path() / "state").c_str(), 1);
  // "gone" was never created, so the folder check fails and the state folder is used, with its
  // missing levels made on the way.
  EXPECT_EQ(Logger::ChooseLogPath((root.path() / "gone" / "NuvarelInstaller").string()),
            (root.path() / "state" / "Corvane" / "farsel" / "farsel_report.log").string());
  EXPECT_TRUE(fs::is_directory(root.path() / "state" / "Corvane" / "farsel"));
}

}  // namespace
}  // namespace Farsel
