/*
 * Checks the usage report mostly on fake process trees, where the clock and the wait are replaced
 * so that shares and rates come out as exact numbers. Run writes the first counters, and the
 * replaced wait writes the later ones and moves the clock on, so LogTop sees two different samples
 * without real time passing. Other tests start real processes or read the real machine. The folder
 * C:\stage must exist before LogTop is called, because LogTop does not create it.
 */
#include "common/feedback/system_top.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "testing/proc_tree.h"
#include "testing/scoped_root.h"
#include "testing/wait_until.h"

namespace {

using testing_support::FakeProcess;
using testing_support::MakeProcess;
using testing_support::ProcTree;
using testing_support::ScopedRoot;

// A process as sampled twice: its counters at the first and second sample.
struct TwoSamples {
  FakeProcess first;
  // User ticks and bytes read are the values that change between the samples; the rest of the
  // process is written again as it was.
  uint64_t user_ticks_later = 0;
  uint64_t read_bytes_later = 0;
};

class SystemTop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::root::EnsureLayout()); }

  // Lays out the processes, runs the report with the second sample taken
  // from the "later" counters, and returns the file.
  std::string Run(ProcTree& tree, std::vector<TwoSamples> processes, bool* ok = nullptr,
                  std::function<void()> also_between = {}) {
    tree.SetSystemTicks(1000, 1000, 2000);
    for (const auto& p : processes) tree.Write(p.first);
    // The fake clock. Both hooks refer to it and to other locals of this function, which is sound
    // because LogTop finishes with them before Run returns.
    uint64_t now = 1000;
    diagnosis::UsageSampling sampling;
    sampling.now_ms = [&] { return now; };
    sampling.wait_between_samples = [&] {
      // Four processors, one second: 400 ticks of processor time pass.
      tree.SetSystemTicks(1100, 1100, 2200);
      // Copied on purpose: the later counters go into the copy and leave the list of processes as
      // it was.
      for (auto p : processes) {
        p.first.user_ticks = p.user_ticks_later;
        // A process without I/O counters keeps none in the second sample either.
        if (p.first.io) p.first.io->first = p.read_bytes_later;
        tree.Write(p.first);
      }
      // Runs after the rewriting above; a process removed earlier would be written back by it.
      if (also_between) also_between();
      // The clock goes from 1000 to 2000, so 1000 ms lie between the samples and each disk rate
      // equals the plain difference in bytes.
      now = 2000;
    };
    const bool result = diagnosis::LogTop(u"C:\\stage", sampling);
    if (ok) *ok = result;
    const auto host = platform::fs::ToHostPath(u"C:\\stage\\system_top.log");
    return testing_support::ReadHostFile(*host);
  }

  // Describes one process under /opt/apps by its counters at both samples. Bytes written are fixed
  // at 0, so the report's byte total is simply the bytes read.
  TwoSamples Proc(uint32_t pid, const std::string& name, std::vector<std::string> args, uint32_t uid,
                  uint64_t ticks_before, uint64_t ticks_after, uint64_t rss_kb, uint64_t read_before,
                  uint64_t read_after) {
    TwoSamples p;
    p.first = MakeProcess(pid, "/opt/apps/" + name, std::move(args));
    p.first.uid = uid;
    // The user's own processes are also the test's own descendants: listed
    // in full whether or not the machine knows a login user.
    p.first.parent_pid = uid == own_ ? static_cast<uint32_t>(::getpid()) : 1;
    p.first.user_ticks = ticks_before;
    p.first.rss_kb = rss_kb;
    p.first.io = std::make_pair(read_before, 0);
    p.user_ticks_later = ticks_after;
    p.read_bytes_later = read_after;
    return p;
  }

  ScopedRoot root_;
  const uint32_t own_ = platform::root::LoginUid();
};

// The lines that open an entry shown in full. The host path /opt/apps/busy.exe is expected in its
// Windows form, Z:\opt\apps\busy.exe.
std::string Head(const std::string& name, const std::string& command_line) {
  return fmt::format("ExeName: {}\nExePath: Z:\\opt\\apps\\{}\nCommandLine: {}\n", name, name, command_line);
}

// The whole report is compared as one string, so order, number formats and blank lines are fixed
// here. SVCHOST.EXE leads by processor time and memory among these processes yet must be absent,
// which also shows that the filter ignores case.
TEST_F(SystemTop, ReportListsEveryProcessInEachOrder) {
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  ProcTree tree(root_);
  // 5 GiB + 7 is 5368709127. Taking away 2^32 (4 GiB) leaves 1 GiB + 7 = 1073741831, the rate
  // expected below.
  const uint64_t five_gib_and_7 = (5ull << 30) + 7;
  bool ok = false;
  const std::string report =
      Run(tree,
          {
              Proc(5000001, "busy.exe", {"busy.exe", "--work", "x y"}, own_, 50, 150, 1000, 10, 10),
              Proc(5000002, "SVCHOST.EXE", {"SVCHOST.EXE", "-k"}, own_, 0, 200, 9000, 0, 90000),
              // Another user's path and arguments can hold secrets: its process
              // is listed by its name alone.
              Proc(5000003, "secret.exe", {"secret.exe", "--password=hunter2"}, own_ + 1, 0, 20, 3000, 20, 20),
              Proc(5000004, "io-a.exe", {"io-a.exe", "-v"}, own_, 0, 8, 2000, 1000, 4000),
              Proc(5000005, "io-b.exe", {"io-b.exe"}, own_, 0, 4, 500, 50000, 53000),
              Proc(5000006, "huge-io.exe", {"huge-io.exe"}, own_, 0, 0, 4000, 0, five_gib_and_7),
          },
          &ok);
  EXPECT_TRUE(ok);
  // The argument with a space comes back in quotes. The share follows from the ticks: 150 - 50 =
  // 100 out of the 400 that pass, or 25.00%; the 20 ticks of secret.exe make 5.00% in the same
  // way.
  const std::string busy = Head("busy.exe", "busy.exe --work \"x y\"");
  const std::string secret = "ExeName: secret.exe\nExePath: \nCommandLine: \n";
  const std::string io_a = Head("io-a.exe", "io-a.exe -v");
  // The program name alone gives an empty command line; arguments after it are what make one
  // appear.
  const std::string io_b = Head("io-b.exe", "");
  const std::string huge = Head("huge-io.exe", "");
  const std::string expected =
      "## ProcessorTime: \n" + busy + "PercentProcessorTime: 25.00%\n\n" + secret + "PercentProcessorTime: 5.00%\n\n" +
      io_a + "PercentProcessorTime: 2.00%\n\n" + io_b + "PercentProcessorTime: 1.00%\n\n" + huge +
      "PercentProcessorTime: 0.00%\n\n" + "\n## DiskUsage: \n" +
      // 5 GiB + 7 in one second keeps its low 32 bits.
      huge + "DiskUsage: 1073741831\nDiskOperations: 5368709127\n\n" +
      // Equal rates: more I/O bytes first.
      io_b + "DiskUsage: 3000\nDiskOperations: 53000\n\n" + io_a + "DiskUsage: 3000\nDiskOperations: 4000\n\n" +
      secret + "DiskUsage: 0\nDiskOperations: 20\n\n" + busy + "DiskUsage: 0\nDiskOperations: 10\n\n" +
      "\n## MemoryUsed: \n" + huge + "MemoryUsed: 4096000\n\n" + secret + "MemoryUsed: 3072000\n\n" + io_a +
      "MemoryUsed: 2048000\n\n" + busy + "MemoryUsed: 1024000\n\n" + io_b + "MemoryUsed: 512000\n\n";
  EXPECT_EQ(report, expected);
}

// Process number i gets i ticks, 100 + i KiB and i * 10 bytes, so p11 leads every list and the
// order is the same in all three. Ten entries reach down to p2.
TEST_F(SystemTop, EachListStopsAtTen) {
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  ProcTree tree(root_);
  std::vector<TwoSamples> processes;
  for (uint32_t i = 0; i < 12; ++i) {
    processes.push_back(Proc(5000100 + i, fmt::format("p{}.exe", i), {"p.exe"}, own_, 0, i, 100 + i, 0, i * 10));
  }
  const std::string report = Run(tree, processes);
  // The twelfth and eleventh by every measure are p0 and p1.
  for (const char* section : {"## ProcessorTime: \n", "## DiskUsage: \n", "## MemoryUsed: \n"}) {
    const size_t begin = report.find(section);
    ASSERT_NE(begin, std::string::npos) << section;
    // The search starts 3 characters on, past this section's own "## ", and so finds the next
    // header. The last section has none after it and runs to the end of the report.
    const size_t end = report.find("## ", begin + 3);
    const std::string list = report.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    EXPECT_NE(list.find("ExeName: p2.exe\n"), std::string::npos) << section;
    EXPECT_NE(list.find("ExeName: p11.exe\n"), std::string::npos) << section;
    // The name is matched with its extension and line end, so p10.exe and p11.exe do not count as
    // p1.exe.
    EXPECT_EQ(list.find("ExeName: p1.exe\n"), std::string::npos) << section;
    EXPECT_EQ(list.find("ExeName: p0.exe\n"), std::string::npos) << section;
  }
}

// The process has 300 later ticks written for it, but the removal comes after that and before the
// second sample, so they must not show up in its share.
TEST_F(SystemTop, ProcessGoneDuringTheSecondIsStillListed) {
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  ProcTree tree(root_);
  const std::string report = Run(tree, {Proc(5000001, "short.exe", {"short.exe"}, own_, 0, 300, 700, 0, 0)}, nullptr,
                                 [&] { tree.Remove(5000001); });
  // Its counters can no longer be read: they stay at the first sample.
  EXPECT_NE(report.find("ExeName: short.exe\nExePath: Z:\\opt\\apps\\short.exe\nCommandLine: \n"
                        "PercentProcessorTime: 0.00%\n"),
            std::string::npos)
      << report;
  // 700 KiB * 1024 = 716800. The working set is read in the first sample alone, so the end of the
  // process does not affect it.
  EXPECT_NE(report.find("MemoryUsed: 716800\n"), std::string::npos) << report;
}

// Writing the three headers counts as success: LogTop reports on the file, not on whether
// processes were found.
TEST_F(SystemTop, NoProcessTableGivesTheThreeHeadersAlone) {
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  root_.WriteMachineJson({{"host_root", "nowhere"}});
  diagnosis::UsageSampling sampling{[] {}, [] { return uint64_t{1}; }};
  EXPECT_TRUE(diagnosis::LogTop(u"C:\\stage", sampling));
  EXPECT_EQ(testing_support::ReadHostFile(*platform::fs::ToHostPath(u"C:\\stage\\system_top.log")),
            "## ProcessorTime: \n\n## DiskUsage: \n\n## MemoryUsed: \n");
}

// The folder was never created, so opening the file fails. The flag shows that LogTop gave up
// before its wait between samples.
TEST_F(SystemTop, UnopenableReportFileSamplesNothing) {
  bool waited = false;
  diagnosis::UsageSampling sampling{[&] { waited = true; }, [] { return uint64_t{1}; }};
  EXPECT_FALSE(diagnosis::LogTop(u"C:\\no such folder", sampling));
  EXPECT_FALSE(waited);
}

// Real processes: one of this user and one that runs as "nobody". Only the
// user's own shows its path and arguments.
TEST_F(SystemTop, AnotherUsersRealProcessShowsItsNameAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  if (platform::root::LoginUid() != ::getuid()) GTEST_SKIP() << "the tests' own processes are not the login user's";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Copied at once: getpwnam returns static storage that a later lookup may overwrite, and the
  // forked child must not look the account up itself.
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nobody_gid = nobody->pw_gid;
  struct Case {
    const char* name;
    bool other_user;
    std::string path;
    std::string command_line;
  };
  // /bin/sleep may be reached through symbolic links, while the exe link in /proc names the
  // resolved file. Both the start check and the expected path need that form.
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  const Case cases[] = {
      {"own", false, base::WideToUtf8(platform::fs::ToWindowsPath(sleep)), "sleep 600"},
      {"nobody", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another user's process is not one this process started (which an
    // elevated run that knows no login user would list in full): the child
    // starts it and leaves, and the pipe gives its id.
    int ids[2];
    // Close-on-exec keeps the pipe's ends out of the sleep program, which would otherwise hold
    // them open for its whole run.
    ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      // Only async-signal-safe calls until the exec.
      if (c.other_user) {
        // The middle process sends the grandchild's id and exits, which cuts the grandchild off
        // from the test's process tree. The grandchild falls through to the code that changes its
        // user.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
          (void)!::write(ids[1], &grandchild, sizeof grandchild);
          ::_exit(grandchild > 0 ? 0 : 125);
        }
      }
      // Groups first, user last: after setuid the process no longer has the right to change its
      // groups.
      if (c.other_user && (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 || ::setuid(nobody_uid) != 0)) {
        ::_exit(126);
      }
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ids[1]);
    pid_t pid = forked;
    if (c.other_user) {
      // A failed second fork sends -1, so the value is checked as well as the length. If the child
      // ends without writing, the read returns 0 instead of blocking, because the parent has
      // closed its own write end.
      const bool read_id = ::read(ids[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) && pid > 0;
      ::waitpid(forked, nullptr, 0);
      // Closed here because a failing ASSERT leaves the function at once and would skip the close
      // below.
      if (!read_id) ::close(ids[0]);
      ASSERT_TRUE(read_id) << "the other user's process was not started";
    }
    ::close(ids[0]);
    const uid_t want_uid = c.other_user ? nobody_uid : ::getuid();
    // Started once it runs the program under its user.
    const bool started = testing_support::WaitUntil(
        [&] {
          // The error code form does not throw when the link cannot be read. Until the exec, the
          // link names the test program itself, so comparing it with sleep shows that the exec has
          // happened.
          std::error_code ec;
          const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
          struct stat st {};
          return !ec && exe == sleep && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 &&
                 st.st_uid == want_uid;
        },
        std::chrono::seconds(60));
    std::vector<diagnosis::ProcessInfo> list;
    // Sampled just if the start was seen. The result is kept and asserted after the kill, so a
    // failure does not leave a sleep of 600 seconds behind.
    const bool sampled = started && diagnosis::CreateUsageSnapshot(&list, [&](const platform::procfs::Entry& e) {
                           return e.pid == static_cast<uint32_t>(pid) ? 1 : 0;
                         });
    ::kill(pid, SIGKILL);
    if (!c.other_user) ::waitpid(pid, nullptr, 0);  // the other is no child of ours
    ASSERT_TRUE(started) << "the child did not start";
    ASSERT_TRUE(sampled);
    ASSERT_EQ(list.size(), 1u);
    std::string entry;
    int counter = 0;
    diagnosis::PrintMemoryUsedEntry(list[0], &entry, &counter);
    // Cut before the memory figure, which differs from run to run.
    EXPECT_EQ(entry.substr(0, entry.find("MemoryUsed: ")),
              "ExeName: sleep\nExePath: " + c.path + "\nCommandLine: " + c.command_line + "\n");
    EXPECT_EQ(list[0].user, c.other_user ? u"nobody" : diagnosis::GetProcessUserName(::getuid()));
  }
}

// An elevated run that knows no login user (a service, a container, a root
// shell): every process there may be root's, other sessions' included. Only
// the installer's own process tree and the product's programs show their
// path and arguments; its parent (sudo with the command it ran) and another
// root session show their names alone.
TEST_F(SystemTop, WithNoLoginUserOnlyTheOwnTreeAndTheProductsProgramsAreListedInFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "only an elevated run can know no login user";
  ::unsetenv("SUDO_UID");
  ::unsetenv("PKEXEC_UID");
  // The session's login uid can still name a user with both variables gone. Disclosure would then
  // compare user ids and not look at the process tree or the product folders, which are the
  // subject here.
  if (platform::root::KnownLoginUid()) GTEST_SKIP() << "this session has a login user (/proc/self/loginuid)";
  // Must come before the snapshot: Disclosure asks MultiInst for the install and data folders when
  // it is built.
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  const auto install = platform::fs::ToHostPath(MultiInst::GetInstance().GetInstallPath(false));
  const auto data = platform::fs::ToHostPath(MultiInst::GetInstance().GetDataPath(false));
  ASSERT_TRUE(install && data);
  const auto self = static_cast<uint32_t>(::getpid());
  struct Case {
    const char* name;
    uint32_t pid;
    uint32_t parent;
    std::string exe;
    std::vector<std::string> args;
    bool listed;
  };
  // The parent links form the chain 4000900, this process, 4000901, 4000902: the tree counts
  // downwards, so the parent stays hidden. The last case appends "2" to the install folder's name,
  // which a plain comparison of prefixes would take for the folder itself.
  const Case cases[] = {
      {"the installer", self, 4000900, "/opt/x/NuvarelInstaller", {"NuvarelInstaller", "--mode=2"}, true},
      {"its parent", 4000900, 1, "/usr/bin/sudo", {"sudo", "--", "NuvarelInstaller", "--token=abc"}, false},
      {"its child", 4000901, self, "/usr/bin/7za", {"7za", "x", "a.7z"}, true},
      {"its grandchild", 4000902, 4000901, "/usr/bin/tar", {"tar", "xf", "b"}, true},
      {"another root session", 4000903, 1, "/usr/bin/mysql", {"mysql", "--password=hunter2"}, false},
      {"a program in the install folder",
       4000904,
       1,
       (*install / "Application" / "3.1.0.0" / "NuvarelStore.exe").string(),
       {"NuvarelStore.exe", "--tray"},
       true},
      {"a program in the data folder", 4000905, 1, (*data / "app" / "runner").string(), {"runner", "-q"}, true},
      {"a program in a folder of a longer name", 4000906, 1, install->string() + "2/tool", {"tool", "--key=k"}, false},
  };
  ProcTree tree(root_);
  for (const Case& c : cases) {
    FakeProcess p = MakeProcess(c.pid, c.exe, c.args);
    p.parent_pid = c.parent;
    // Everything belongs to root, so the owner cannot tell the cases apart.
    p.uid = 0;
    tree.Write(p);
  }
  std::vector<diagnosis::ProcessInfo> list;
  // The filter takes every entry, so the hidden processes must be in the list too, by name.
  ASSERT_TRUE(diagnosis::CreateUsageSnapshot(&list, [](const platform::procfs::Entry&) { return 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& info) { return info.process_id == c.pid; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->exe_name, base::Utf8ToWide(std::filesystem::path(c.exe).filename().string()));
    EXPECT_EQ(it->exe_path.empty(), !c.listed) << base::WideToUtf8(it->exe_path);
    // This works because each listed case has an argument after the program name; a name alone
    // would give an empty command line.
    EXPECT_EQ(it->command_line.empty(), !c.listed) << base::WideToUtf8(it->command_line);
    if (c.listed) {
      EXPECT_EQ(it->exe_path, platform::fs::ToWindowsPath(c.exe));
    }
  }
}

// Without a wait the shares and rates are arbitrary, so just the structure is checked: each header
// is followed directly by a first entry.
TEST_F(SystemTop, RealMachineReportHasItsThreeSections) {
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\stage"));
  diagnosis::UsageSampling sampling = diagnosis::DefaultUsageSampling();
  sampling.wait_between_samples = [] {};
  EXPECT_TRUE(diagnosis::LogTop(u"C:\\stage", sampling));
  const std::string report = testing_support::ReadHostFile(*platform::fs::ToHostPath(u"C:\\stage\\system_top.log"));
  // rfind with position 0 can match at the very start alone, which makes it a test for a prefix.
  EXPECT_EQ(report.rfind("## ProcessorTime: \nExeName: ", 0), 0u) << report.substr(0, 200);
  EXPECT_NE(report.find("\n\n## DiskUsage: \nExeName: "), std::string::npos);
  EXPECT_NE(report.find("\n\n## MemoryUsed: \nExeName: "), std::string::npos);
}

}  // namespace
