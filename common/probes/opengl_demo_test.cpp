/*
 * Checks how the OpenGL checker program is launched, limited in time and stopped, and how its exit
 * code becomes the QWORD OpenglDemoResult. Tests write a small shell script at the checker's path
 * and then look at two traces: the stored value and runs.txt, which gains one line per run.
 * RunOpenglChecker returns the result to its caller directly, while GetOpenglDemoResult leaves the
 * work to a background thread, so tests of the latter poll for up to 20 seconds before they
 * assert.
 */
#include "common/probes/opengl_demo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "testing/scoped_root.h"

namespace {

const std::u16string kEnvKey = u"SOFTWARE\\Corvane\\Nuvarel\\Env";

// Holds root_ as a member so that it exists before SetUp resolves the client folder and lasts
// until the test body is over.
class OpenglDemo : public ::testing::Test {
 protected:
  // Init comes first because the client folder is then asked of the same MultiInst instance.
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
    folder_ = *platform::fs::ToHostPath(MultiInst::GetInstance().GetComponentBinPath(kComponentClient, true));
  }

  // A checker that notes each run in its working folder, then does `body`.
  void WriteChecker(const std::string& body, mode_t mode = 0755) {
    // The echo stands before the body so that a run is counted even when the body exits, hangs or
    // replaces the shell. The relative name works only if the checker is started with folder_ as
    // its working directory, which is where runs() looks.
    testing_support::WriteHostFile(checker(), "#!/bin/sh\necho ran >> runs.txt\n" + body + "\n");
    // chmod sets the exact mode whatever the umask is, so the 0775 and 0757 rows really have their
    // extra write bits.
    ASSERT_EQ(::chmod(checker().c_str(), mode), 0);
  }
  std::filesystem::path checker() const { return folder_ / "opengl_checker.exe"; }
  std::string runs() const { return testing_support::ReadHostFile(folder_ / "runs.txt"); }
  // Keeps "nothing stored" apart from a stored 0, since only the 0 stops later runs.
  std::optional<int64_t> Stored() const {
    if (!base::RegHasQword(kEnvKey, u"OpenglDemoResult")) return std::nullopt;
    return static_cast<int64_t>(base::RegReadQword(HKEY_LOCAL_MACHINE, kEnvKey, u"OpenglDemoResult", 0));
  }

  testing_support::ScopedRoot root_;
  std::filesystem::path folder_;
};

// Each row is one call of RunOpenglChecker on a fresh state. With 7 stored and a script that exits
// 0, the call returns 0, stores 0 and leaves one "ran" line; with 0 stored, the script that would
// exit 3 is not started, so the result stays 0 and runs.txt does not exist.
TEST_F(OpenglDemo, CheckerResultIsStoredAndRerunRules) {
  struct {
    const char* name;
    const char* body;  // nullptr: no checker at all
    mode_t mode;
    std::optional<int64_t> stored_before;
    int32_t want;
    std::optional<int64_t> stored_after;
    const char* runs;
  } cases[] = {
      {"exit code is stored", "exit 3", 0755, std::nullopt, 3, 3, "ran\n"},
      {"a stored non-zero result runs again", "exit 0", 0755, 7, 0, 0, "ran\n"},
      {"a stored 0 never runs again", "exit 3", 0755, 0, 0, 0, ""},
      {"missing checker stores nothing", nullptr, 0755, std::nullopt, 0, std::nullopt, ""},
      {"group-writable checker is refused", "exit 3", 0775, std::nullopt, kOpenglCheckerRefused, kOpenglCheckerRefused,
       ""},
      {"others-writable checker is refused", "exit 3", 0757, std::nullopt, kOpenglCheckerRefused, kOpenglCheckerRefused,
       ""},
      {"the largest exit code", "exit 255", 0755, std::nullopt, 255, 255, "ran\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one root, so the result, checker and run log of the row before must go first.
    // Otherwise the 0 left by the third row would decide the result of the fourth.
    EXPECT_TRUE(base::RegDeleteTree(HKEY_LOCAL_MACHINE, kEnvKey));
    std::filesystem::remove(checker());
    std::filesystem::remove(folder_ / "runs.txt");
    if (c.stored_before) {
      EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kEnvKey, u"OpenglDemoResult", *c.stored_before));
    }
    if (c.body) WriteChecker(c.body, c.mode);
    EXPECT_EQ(RunOpenglChecker(), c.want);
    EXPECT_EQ(Stored(), c.stored_after);
    EXPECT_EQ(runs(), c.runs);
  }
}

TEST_F(OpenglDemo, HangingCheckerIsKilledAtTheLimit) {
  // exec turns the shell itself into the sleep, so killing the started process leaves no child
  // behind that sleeps on for ten minutes.
  WriteChecker("exec sleep 600");
  EXPECT_EQ(RunOpenglChecker(std::chrono::milliseconds(300)), kOpenglCheckerTimedOut);
  EXPECT_EQ(Stored(), kOpenglCheckerTimedOut);
  EXPECT_EQ(runs(), "ran\n");
}

TEST_F(OpenglDemo, FolderInPlaceOfTheCheckerIsRefused) {
  // Makes a directory at the checker's own path: the name exists, but it is not a file to run.
  std::filesystem::create_directories(checker());
  EXPECT_EQ(RunOpenglChecker(), kOpenglCheckerRefused);
}

TEST_F(OpenglDemo, ReportedResultStartsOneCheckInTheBackground) {
  WriteChecker("exit 9");
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  // The stored value is the sign that the background run has finished; the deadline turns a lost
  // run into a failed assertion rather than an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Stored() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Stored(), 9);
  EXPECT_EQ(GetOpenglDemoResult(), 9);
  // The second call while nothing was stored did not start a second run.
  EXPECT_EQ(runs(), "ran\n");
}

// Shutdown ends a check still running: the checker is killed, its thread
// joined, nothing is stored (the next run checks again) and no further
// check starts in this process.
TEST_F(OpenglDemo, ShutdownEndsARunningCheck) {
  // $$ is the shell's process id and exec keeps it, so pid.txt names the process that sleeps.
  WriteChecker("echo $$ > pid.txt\nexec sleep 600");
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the script has written its id, so that the stop below meets a running checker and
  // not one that has yet to start.
  while (testing_support::ReadHostFile(folder_ / "pid.txt").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string pid = testing_support::ReadHostFile(folder_ / "pid.txt");
  ASSERT_FALSE(pid.empty());
  StopOpenglDemo();
  // Looked up once without polling, so StopOpenglDemo must have ended the process before it
  // returned. The exe link is tested because an unreaped process keeps its /proc folder but no
  // longer has a resolvable exe. The substr cuts the newline that echo wrote.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')) + "/exe"));
  EXPECT_EQ(Stored(), std::nullopt);
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  // A second stop must be harmless, and the query just before it must not have launched another
  // checker.
  StopOpenglDemo();
  EXPECT_EQ(runs(), "ran\n");
}

// A process that ends without the orderly shutdown (any exit) still ends
// the check first: its checker does not outlive it, and its thread does not
// run on while the process's objects are destroyed.
TEST_F(OpenglDemo, ExitEndsARunningCheck) {
  WriteChecker("echo $$ > pid.txt\nexec sleep 600");
  // The fork comes before the first query, so the background thread and the checker belong to the
  // child alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GetOpenglDemoResult();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (testing_support::ReadHostFile(folder_ / "pid.txt").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // std::exit runs exit handlers and static destructors, the path under test; _exit would skip
    // them. A child that timed out also leaves with 0, and the parent notices that by the empty
    // pid.txt.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED tells a normal end from a crash by signal while the child's objects were being
  // destroyed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string pid = testing_support::ReadHostFile(folder_ / "pid.txt");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')) + "/exe"));
  EXPECT_EQ(Stored(), std::nullopt);
}

TEST_F(OpenglDemo, StoredUnknownValueStartsTheCheckAgain) {
  EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kEnvKey, u"OpenglDemoResult",
                                  static_cast<uint64_t>(static_cast<int64_t>(kOpenglDemoUnknown))));
  WriteChecker("exit 0");
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for 0 and not just for some value, because the unknown marker is already stored when the
  // loop begins.
  while (Stored() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(GetOpenglDemoResult(), 0);
}

}  // namespace
