#include "src/tool/crash_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "src/tool/crash_record.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

std::filesystem::path HostPath(std::u16string_view path) { return *platform::fs::ToHostPath(path); }

std::filesystem::path RecordOf(pid_t pid) {
  return HostPath(CrashRecordFolder()) / ("NuvarelInstaller-" + std::to_string(pid) + ".crash");
}

std::string OwnModuleName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// The faulting function, kept out of line so that it is a frame of its own.
__attribute__((noinline)) void WriteToAnUnmappedAddress() { *reinterpret_cast<volatile int*>(uintptr_t{16}) = 1; }

// Forks a child that installs the filter and runs crash(); answers its pid
// after it has ended, expecting it to have died of `signal`.
template <typename Crash>
pid_t RunCrashingChild(int signal, Crash crash) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!InstallCrashFilter(CrashRecordFolder(), "9.8.7.6")) ::_exit(3);
    crash();
    ::_exit(4);  // not reached: the signal ends the process
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), signal);
  }
  return pid;
}

// A real invalid write: the child dies of SIGSEGV as without the filter, its
// record names the faulting instruction in this test program and starts
// its frames there; the next start reports it once and removes it.
TEST(CrashFilter, SegmentationFaultLeavesARecordThatTheNextStartReportsOnce) {
  ScopedRoot root;
  const pid_t pid = RunCrashingChild(SIGSEGV, [] { WriteToAnUnmappedAddress(); });
  const std::string text = ReadHostFile(RecordOf(pid));
  const auto record = ParseCrashRecord(text);
  ASSERT_TRUE(record) << text;
  EXPECT_EQ(record->version, "9.8.7.6");
  EXPECT_EQ(record->signal, SIGSEGV);
  EXPECT_EQ(record->module, OwnModuleName());
  ASSERT_NE(record->base, 0u);
  ASSERT_GE(record->address, record->base);
  // The first frame is the faulting instruction itself; the caller (this
  // test's lambda, in the same program) follows.
  ASSERT_GE(record->frames.size(), 2u) << text;
  EXPECT_LE(record->frames.size(), 8u);
  EXPECT_EQ(record->frames[0], OwnModuleName() + "|" + std::to_string(record->address - record->base));
  EXPECT_EQ(record->frames[1].substr(0, OwnModuleName().size() + 1), OwnModuleName() + "|");

  auto* reporter = nuvarel_report::Reporter::GetInstance();
  reporter->ClearEvents();
  EXPECT_EQ(ReportPendingCrashes(CrashRecordFolder()), 1);
  const auto events = reporter->EventsNamed("installer_crash");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params, CrashReportParams(*record));
  EXPECT_EQ(events[0].params.at("code"), "11");
  EXPECT_EQ(events[0].params.at("installer_version"), "9.8.7.6");
  EXPECT_EQ(events[0].params.at("detail_code_0"), record->frames[0]);
  EXPECT_FALSE(std::filesystem::exists(RecordOf(pid)));
  EXPECT_EQ(ReportPendingCrashes(CrashRecordFolder()), 0);
  EXPECT_EQ(reporter->EventsNamed("installer_crash").size(), 1u);
}

// Recurses until the thread's stack is gone; the frame's array and the use
// of the result after the call keep every level a real frame.
__attribute__((noinline)) size_t UseUpTheStack(size_t depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return UseUpTheStack(depth - 1) + frame[0];
}

// Run as a child of WorkerThreadStackOverflowIsRecordedWithItsTime, in the
// root its parent made: a worker thread started after the filter overflows
// its stack.
TEST(CrashFilterChild, DISABLED_OverflowsAWorkerThreadsStack) {
  ASSERT_TRUE(InstallCrashFilter(CrashRecordFolder(), "9.8.7.6"));
  std::thread worker([] { std::printf("%zu\n", UseUpTheStack(SIZE_MAX)); });
  worker.join();
}

// Runs the child above with the address sanitizer's own per-thread signal
// stacks switched off (they would hide a thread that the program left
// without one); answers its pid once it has ended.
pid_t RunStackOverflowChild() {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) environment.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "use_sigaltstack=0");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "crash_filter_child", all = "--gtest_also_run_disabled_tests",
              filter = "--gtest_filter=CrashFilterChild.DISABLED_OverflowsAWorkerThreadsStack";
  char* argv[] = {arg0.data(), all.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(2, 1);  // the child's gtest output goes with this test's output
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  return pid;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A stack overflow on a thread other than the one that installed the filter
// reaches the handler too: the record is complete and holds the crash's
// wall-clock time, which the next start's report carries.
TEST(CrashFilter, WorkerThreadStackOverflowIsRecordedWithItsTime) {
  ScopedRoot root;
  const uint64_t before = NowMs();
  const pid_t pid = RunStackOverflowChild();
  const uint64_t after = NowMs();
  const std::string text = ReadHostFile(RecordOf(pid));
  const auto record = ParseCrashRecord(text);
  ASSERT_TRUE(record) << "record: \"" << text << "\"";
  EXPECT_EQ(record->signal, SIGSEGV);
  EXPECT_EQ(record->version, "9.8.7.6");
  EXPECT_GE(record->time_ms, before);
  EXPECT_LE(record->time_ms, after);
  EXPECT_FALSE(record->frames.empty()) << text;

  auto* reporter = nuvarel_report::Reporter::GetInstance();
  reporter->ClearEvents();
  EXPECT_EQ(ReportPendingCrashes(CrashRecordFolder()), 1);
  const auto events = reporter->EventsNamed("installer_crash");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("crash_time"), std::to_string(record->time_ms));
}

// Each fatal signal gives a record of that signal and the process still
// dies of it (its status and core dump are as without the filter).
TEST(CrashFilter, EveryFatalSignalIsRecordedAndEndsTheProcess) {
  ScopedRoot root;
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
               {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"}};
  for (const auto& c : cases) {
    const pid_t pid = RunCrashingChild(c.signal, [&] {
      if (c.signal == SIGABRT) std::abort();
      ::raise(c.signal);
    });
    const auto record = ParseCrashRecord(ReadHostFile(RecordOf(pid)));
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->signal, c.signal) << c.name;
  }
  EXPECT_EQ(ReportPendingCrashes(CrashRecordFolder()), static_cast<int>(std::size(cases)));
}

// A running installer's file is locked and left alone; the empty file of an
// installer that ended normally and a damaged record are removed unreported.
TEST(CrashFilter, StartLeavesRunningInstallersAloneAndClearsTheRest) {
  ScopedRoot root;
  nuvarel_report::Reporter::GetInstance()->ClearEvents();
  const std::u16string folder = CrashRecordFolder();
  const auto dir = HostPath(folder);
  WriteHostFile(dir / "NuvarelInstaller-101.crash", "version 1\nsignal 11\naddress 0x10\nmodule Unknown|0x0\nend\n");
  const int running = ::open((dir / "NuvarelInstaller-101.crash").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(running, LOCK_EX), 0);
  WriteHostFile(dir / "NuvarelInstaller-102.crash", "");
  WriteHostFile(dir / "NuvarelInstaller-103.crash", "version 1\nsignal 11\naddress 0x10\n");  // cut short
  WriteHostFile(dir / "notes.crash", "version 1\nsignal 11\naddress 0x10\nmodule Unknown|0x0\nend\n");

  EXPECT_EQ(ReportPendingCrashes(folder), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "NuvarelInstaller-101.crash"));
  EXPECT_FALSE(std::filesystem::exists(dir / "NuvarelInstaller-102.crash"));
  EXPECT_FALSE(std::filesystem::exists(dir / "NuvarelInstaller-103.crash"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.crash"));  // not a record's name

  ::close(running);  // that installer ends: its record is reported
  EXPECT_EQ(ReportPendingCrashes(folder), 1);
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_crash").size(), 1u);
}

TEST(CrashFilter, ModuleOfAddress) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* anonymous = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anonymous, MAP_FAILED);
  struct Case {
    const char* label;
    uintptr_t address;
    std::string module;
  } cases[] = {
      {"function of this program", reinterpret_cast<uintptr_t>(&WriteToAnUnmappedAddress), OwnModuleName()},
      {"function of the C++ library", reinterpret_cast<uintptr_t>(&std::set_terminate), "libstdc++.so.6"},
      {"anonymous memory", reinterpret_cast<uintptr_t>(anonymous), "Unknown"},
      {"unmapped low address", 16, "Unknown"},
  };
  for (const auto& c : cases) {
    const ModuleOfAddress m = GetModuleOfAddress(c.address);
    // The C++ library is mapped under its full version ("libstdc++.so.6.0.30").
    EXPECT_EQ(std::string(m.module).substr(0, c.module.size()), c.module) << c.label;
    if (c.module == "Unknown") {
      EXPECT_EQ(m.base, 0u) << c.label;
    } else {
      EXPECT_NE(m.base, 0u) << c.label;
      EXPECT_LE(m.base, c.address) << c.label;
    }
  }
  ::munmap(anonymous, page);
}

TEST(CrashRecord, ParsesOnlyCompleteRecords) {
  const std::string head = "version 5.1.0.2\nsignal 11\naddress 0x7f0010\nmodule libx.so|0x7f0000\n";
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "frame libx.so|" + std::to_string(i) + "\n";
  struct Case {
    const char* label;
    std::string text;
    bool valid;
    size_t frames;
  } cases[] = {
      {"without frames", head + "end\n", true, 0},
      {"two frames, one outside every module", head + "frame libx.so|16\nframe Unknown|4096\nend\n", true, 2},
      {"module name with a bar", head + "frame a|b.so|16\nend\n", true, 1},
      {"eight frames", head + eight + "end\n", true, 8},
      {"nine frames", head + eight + "frame libx.so|8\nend\n", false, 0},
      {"cut short", head + "frame libx.so|16\n", false, 0},
      {"no final line feed", head + "end", false, 0},
      {"frame without offset", head + "frame libx.so\nend\n", false, 0},
      {"offset not a number", head + "frame libx.so|0x10\nend\n", false, 0},
      {"signal out of range", "version 1\nsignal 99\naddress 0x1\nmodule Unknown|0x0\nend\n", false, 0},
      {"address without 0x", "version 1\nsignal 11\naddress 16\nmodule Unknown|0x0\nend\n", false, 0},
      {"keys out of order", "signal 11\nversion 1\naddress 0x1\nmodule Unknown|0x0\nend\n", false, 0},
      {"with the crash's time",
       "version 1\nsignal 11\ntime 1765600000123\naddress 0x1\nmodule Unknown|0x0\n" + eight + "end\n", true, 8},
      {"time not a number", "version 1\nsignal 11\ntime 17x\naddress 0x1\nmodule Unknown|0x0\nend\n", false, 0},
      {"time zero", "version 1\nsignal 11\ntime 0\naddress 0x1\nmodule Unknown|0x0\nend\n", false, 0},
      {"time after the address", "version 1\nsignal 11\naddress 0x1\ntime 5\nmodule Unknown|0x0\nend\n", false, 0},
      {"time and nine frames",
       "version 1\nsignal 11\ntime 5\naddress 0x1\nmodule Unknown|0x0\n" + eight + "frame libx.so|8\nend\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    const auto record = ParseCrashRecord(c.text);
    EXPECT_EQ(record.has_value(), c.valid) << c.label;
    if (record) {
      EXPECT_EQ(record->frames.size(), c.frames) << c.label;
    }
  }
}

TEST(CrashRecord, EventParameters) {
  CrashRecord record;
  record.version = "5.1.0.2";
  record.signal = 7;
  record.address = 0x7f0010;
  record.module = "libx.so";
  record.base = 0x7f0000;
  record.frames = {"libx.so|16", "Unknown|4096"};
  const nuvarel_report::Params expected = {
      {"code", "7"},
      {"type", "1"},
      {"installer_version", "5.1.0.2"},
      {"extra_code", "libx.so|0x7f0000|0x7f0010"},
      {"detail_code_0", "libx.so|16"},
      {"detail_code_1", "Unknown|4096"},
  };
  EXPECT_EQ(CrashReportParams(record), expected);
  record.module = "Unknown";
  record.base = 0;
  EXPECT_EQ(CrashReportParams(record).at("extra_code"), "Unknown|0x0|0x7f0010");
  EXPECT_EQ(CrashReportParams(record).count("crash_time"), 0u);  // a record without its time
  record.time_ms = 1765600000123;
  EXPECT_EQ(CrashReportParams(record).at("crash_time"), "1765600000123");
}

}  // namespace
