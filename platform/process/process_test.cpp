#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/elevated/elevated_env.h"
#include "platform/machine/root_dir.h"
#include "platform/process/cmdline.h"
#include "platform/process/process_stop.h"
#include "testing/ran_as.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/thread_syscall.h"
#include "testing/wait_until.h"

namespace platform::process {
namespace {

using testing_support::StartTestChild;
using testing_support::TestChildPath;

nlohmann::json ReadReport(const testing_support::ScopedRoot& root) {
  return nlohmann::json::parse(testing_support::ReadHostFile(root.path() / "test_child_report.json"), nullptr, false);
}

TEST(SpawnTest, StartsOnlyAnAbsoluteProgramWithoutSearchingPath) {
  int error = 0;
  EXPECT_FALSE(Spawn("NuvarelTestChild.exe", {"NuvarelTestChild.exe"}, {}, &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(Spawn("/nonexistent/program", {"program"}, {}, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(Win32ErrorFromErrno(ENOENT), 2u);
  EXPECT_EQ(Win32ErrorFromErrno(EACCES), 5u);
}

TEST(SpawnTest, ChildGetsItsArgumentsAndACleanEnvironment) {
  testing_support::ScopedRoot root;
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("OTHER_TEST_SECRET", "do-not-pass", 1);
  // The product's own settings go on, whatever their name.
  ::setenv("NUVAREL_DEPLOYMENT", "/tmp/deployment.json", 1);
  ::setenv("NUVAREL_SOME_FUTURE_SETTING", "x=y", 1);
  ::setenv("PATH", "/tmp/evil:/usr/bin", 1);
  const std::vector<std::string> argv{"C:\\Program Files\\x.exe", "report", "a b", "say \"hi\"", "", "tail\\"};
  SpawnOptions options;
  options.working_dir = root.path();
  auto child = Spawn(TestChildPath(), argv, options);
  ASSERT_TRUE(child);
  uint32_t code = 0;
  ASSERT_EQ(child->Wait(std::chrono::seconds(60), &code), WaitResult::kExited);
  EXPECT_EQ(code, 42u);
  const auto report = ReadReport(root);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ(report["cwd"], root.path().string());
  const auto env = report["env"].get<std::vector<std::string>>();
  auto has = [&](const std::string& line) { return std::find(env.begin(), env.end(), line) != env.end(); };
  EXPECT_TRUE(has("NUVAREL_ROOT=" + root.path().string()));
  EXPECT_TRUE(has("NUVAREL_DEPLOYMENT=/tmp/deployment.json"));
  EXPECT_TRUE(has("NUVAREL_SOME_FUTURE_SETTING=x=y"));
  // Root's children search the system's folders only.
  EXPECT_TRUE(
      has(std::string("PATH=") + (::geteuid() == 0 ? elevated_env::kSystemPath : "/usr/local/bin:/usr/bin:/bin")));
  for (const auto& line : env) {
    EXPECT_NE(line.rfind("http_proxy=", 0), 0u) << line;
    EXPECT_NE(line.rfind("OTHER_TEST_SECRET=", 0), 0u) << line;
  }
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("NUVAREL_ROOT="); }),
            1);
}

TEST(ProcessTest, WaitTellsATimeoutFromAnExitAndReadsTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    bool kill;
    uint32_t code;
    int signal;  // what ended it, told apart from an exit with the same code
  };
  const Case cases[] = {{{"exit", "0"}, false, 0, 0},
                        {{"exit", "7"}, false, 7, 0},
                        {{"exit", "137"}, false, 128 + 9, 0},
                        {{"wait"}, true, 128 + 9, SIGKILL}};
  for (const auto& c : cases) {
    auto child = StartTestChild(c.args);
    ASSERT_TRUE(child);
    if (c.kill) {
      ASSERT_EQ(child->ReadLine(), "ready");
      EXPECT_TRUE(child->process.IsRunning());
      uint32_t untouched = 12345;
      EXPECT_EQ(child->process.Wait(std::chrono::milliseconds(50), &untouched), WaitResult::kTimedOut);
      EXPECT_EQ(untouched, 12345u);
      EXPECT_TRUE(child->process.Kill());
    }
    EXPECT_EQ(child->process.ExitSignal(), 0) << "not reaped yet";
    uint32_t code = 12345;
    ASSERT_EQ(child->process.Wait(std::chrono::seconds(60), &code), WaitResult::kExited);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(child->process.ExitSignal(), c.signal);
    EXPECT_FALSE(child->process.IsRunning());
  }
}

// The signal actions of a running process, from its status: ignored and
// caught, as masks.
std::pair<uint64_t, uint64_t> IgnoredAndCaught(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  uint64_t ignored = 0, caught = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  return {ignored, caught};
}
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }
extern "C" void IgnoreTheSignal(int) {}

// A signal that this process ignores (a hang-up under nohup) stays ignored
// in a child it starts; one it handles is back at its default action there,
// and so is one it leaves at its default.
TEST(SpawnTest, AnIgnoredSignalStaysIgnoredAndAHandledOneIsBackAtItsDefault) {
  struct sigaction ignore {};
  struct sigaction handle {};
  struct sigaction old_hup {};
  struct sigaction old_usr1 {};
  struct sigaction old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = &IgnoreTheSignal;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &old_usr2), 0);
  signal(SIGUSR2, SIG_DFL);
  auto child = StartTestChild({"wait"});
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->ReadLine(), "ready");
  const auto [ignored, caught] = IgnoredAndCaught(child->process.pid());
  EXPECT_TRUE(ignored & Bit(SIGHUP));
  for (const int sig : {SIGUSR1, SIGUSR2}) {
    EXPECT_FALSE(ignored & Bit(sig)) << sig;
    EXPECT_FALSE(caught & Bit(sig)) << sig;
  }
  // The child's own end, not ours: the hang-up does nothing, SIGUSR1 ends it.
  ASSERT_EQ(::kill(static_cast<pid_t>(child->process.pid()), SIGHUP), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(child->process.pid()), SIGUSR1), 0);
  ASSERT_EQ(child->process.Wait(std::chrono::seconds(60)), WaitResult::kExited);
  EXPECT_EQ(child->process.ExitSignal(), SIGUSR1);
}

// A child that a signal ended was ended by the process's stop when the stop
// was requested, or comes while the answer waits for it (a log-out's signal
// that reached the child before this process had taken in its own), not
// when none came within the window; a child that exited, even with 128 + a
// signal, never was. The stop on its way is requested only once the answer
// is seen waiting for it.
TEST(ProcessTest, AChildEndedBySignalIsStoppedOnlyWhenTheStopIsRequested) {
  enum class Stop { kNone, kBefore, kWhileAsking };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stop stop;
    std::chrono::milliseconds on_its_way;
    bool stopped;
  } cases[] = {
      {"a signal, no stop", {"wait"}, Stop::kNone, std::chrono::milliseconds(0), false},
      {"a signal, no stop within the window", {"wait"}, Stop::kNone, std::chrono::milliseconds(50), false},
      {"a signal, the stop requested", {"wait"}, Stop::kBefore, std::chrono::milliseconds(0), true},
      {"a signal, the stop on its way", {"wait"}, Stop::kWhileAsking, std::chrono::minutes(2), true},
      {"an exit with 143, the stop requested", {"exit", "143"}, Stop::kBefore, std::chrono::minutes(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = StartTestChild(c.args);
    ASSERT_TRUE(child);
    if (c.args[0] == "wait") {
      ASSERT_EQ(child->ReadLine(), "ready");
      ASSERT_EQ(::kill(static_cast<pid_t>(child->process.pid()), SIGTERM), 0);
    }
    ASSERT_EQ(child->process.Wait(std::chrono::seconds(60)), WaitResult::kExited);
    if (c.stop == Stop::kBefore) RequestProcessStop();
    std::promise<pid_t> asking;
    auto answer = std::async(std::launch::async, [&] {
      asking.set_value(testing_support::ThreadId());
      return EndedByProcessStop(child->process, c.on_its_way);
    });
    const pid_t tid = asking.get_future().get();
    if (c.stop == Stop::kWhileAsking) {
      // Asleep in the wait for the stop (or already answered, and gone).
      testing_support::WaitUntil([&] {
        return testing_support::BlockedIn(tid, {SYS_futex, SYS_poll, SYS_ppoll}).value_or(true);
      });
      RequestProcessStop();
    }
    // Without a stop the answer comes by itself at the window's end.
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.stopped);
    ResetProcessStopForTesting();
  }
}

// A child started in a session of its own leads that session and its own
// process group, so a signal to our group (Ctrl-C on our terminal) misses
// it; by default it stays in ours.
TEST(SpawnTest, ANewSessionTakesTheChildOutOfOurGroup) {
  for (const bool new_session : {false, true}) {
    SCOPED_TRACE(new_session ? "a session of its own" : "ours");
    SpawnOptions options;
    options.environment = testing_support::ChildEnvironment();
    options.new_session = new_session;
    auto child = Spawn(TestChildPath(), {TestChildPath().string(), "wait"}, options);
    ASSERT_TRUE(child);
    const auto pid = static_cast<pid_t>(child->pid());
    EXPECT_EQ(::getsid(pid), new_session ? pid : ::getsid(0));
    EXPECT_EQ(::getpgid(pid), new_session ? pid : ::getpgrp());
    child->Kill();
    EXPECT_EQ(child->Wait(std::chrono::seconds(60)), WaitResult::kExited);
  }
}

TEST(ProcessTest, ReadsArgumentsAndTimesOfAnotherProcess) {
  auto child = StartTestChild({"wait", "x y"}, TestChildPath(), "C:\\Program Files\\a b\\x.exe");
  ASSERT_TRUE(child);
  ASSERT_EQ(child->ReadLine(), "ready");
  const auto args = Arguments(child->process.pid());
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::u16string>{u"C:\\Program Files\\a b\\x.exe", u"wait", u"x y"}));
  EXPECT_TRUE(ProcessTimes(child->process.pid()));
  const auto system = SystemTimes();
  ASSERT_TRUE(system);
  EXPECT_GT(system->kernel + system->user, 0u);

  // Another handle on the same process sees it end.
  auto other = Process::Open(child->process.pid());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->IsRunning());
  child->process.Kill();
  EXPECT_EQ(other->Wait(std::chrono::seconds(60)), WaitResult::kExited);
  EXPECT_FALSE(Process::Open(0));
}

TEST(SnapshotTest, ListsTheRealExecutableNameBeyondFifteenCharacters) {
  auto child = StartTestChild({"wait"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->ReadLine(), "ready");
  bool found = false;
  for (const auto& e : Snapshot()) {
    if (e.pid == child->process.pid()) {
      EXPECT_EQ(e.exe_name, u"NuvarelTestChild.exe");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(ExeNameEquals(u"NuvarelTestChild.exe", u"nuvareltestchild.EXE"));
  EXPECT_FALSE(ExeNameEquals(u"NuvarelTestChild.exe", u"NuvarelTestChild.ex"));
}

TEST(SnapshotTest, ARootScopeListsOnlyTheProcessesOfThatRoot) {
  testing_support::ScopedRoot root;
  auto ours = StartTestChild({"wait"});
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->ReadLine(), "ready");
  // The same program started for another root.
  SpawnOptions options;
  options.environment = std::vector<std::string>{"NUVAREL_ROOT=" + (root.path() / "other").string()};
  auto theirs = Spawn(TestChildPath(), {TestChildPath().string(), "wait"}, options);
  ASSERT_TRUE(theirs);
  const auto listed = [](uint32_t pid) {
    for (const auto& e : Snapshot()) {
      if (e.pid == pid) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed(ours->process.pid()));
  EXPECT_TRUE(listed(theirs->pid()));
  root.WriteMachineJson({{"process_scope", "root"}});
  EXPECT_TRUE(listed(ours->process.pid()));
  EXPECT_FALSE(listed(theirs->pid()));
  theirs->Kill();
  theirs->Wait(std::chrono::seconds(60));
}

TEST(ShellOpenTest, HandsTheTargetToTheOpenerAsOneArgument) {
  testing_support::ScopedRoot root;
  // Run as root, the opener starts for the login user: root itself here.
  ::setenv("SUDO_UID", std::to_string(::geteuid()).c_str(), 1);
  root.WriteMachineJson({{"shell_open", TestChildPath().string()}});
  EXPECT_EQ(ShellOpenProgram(), TestChildPath());
  const std::string url = "https://example.invalid/a b?x=1&y=\"2\";rm -rf x";
  auto child = ShellOpen(url);
  ASSERT_TRUE(child);
  uint32_t code = 0;
  ASSERT_EQ(child->Wait(std::chrono::seconds(60), &code), WaitResult::kExited);
  const auto report = ReadReport(root);
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(), (std::vector<std::string>{TestChildPath().string(), url}));
  int error = 0;
  EXPECT_FALSE(ShellOpen("--help", &error));
}

// Run as root in a root that belongs to a normal user (nobody), once the
// run has become that user as every elevated program of ours does first: a
// program inside the root, which the user could have swapped, starts as
// that user, with the user's home; so does the opener given a file of the
// root, which it would open with whatever the file says, and given anything
// else: nothing the run starts is root's.
TEST(SpawnTest, AsRootProgramsOfAUsersRootStartAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot outside;
  testing_support::ScopedRoot root;
  // Writes its user id and HOME into the file named by its last argument.
  const std::string script = "#!/bin/sh\nfor a; do out=\"$a\"; done\necho \"$(id -u) $HOME\" > \"$out\"\n";
  const std::filesystem::path inside_program = root.path() / "bin" / "Setup.exe";
  const std::filesystem::path opener = outside.path() / "opener";
  testing_support::WriteHostFile(inside_program, script);
  testing_support::WriteHostFile(opener, script);
  for (const auto& p : {inside_program, opener}) std::filesystem::permissions(p, std::filesystem::perms(0755));
  // A folder outside the root that the user may write, as their home.
  ASSERT_EQ(::chown(outside.path().c_str(), 65534, 65534), 0);
  root.WriteMachineJson({{"shell_open", opener.string()}});
  for (const auto& item : std::filesystem::recursive_directory_iterator(root.path())) {
    ASSERT_EQ(::lchown(item.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
  const std::filesystem::path in_root = root.path() / "document.txt";
  const std::filesystem::path not_in_root = outside.path() / "document.txt";

  const struct {
    const char* name;
    std::function<std::optional<Process>()> start;
    std::filesystem::path record;
  } kCases[] = {
      {"a program of the root",
       [&] {
         return Spawn(inside_program, {inside_program.string(), in_root.string()});
       },
       in_root},
      {"the opener given a file of the root", [&] { return ShellOpen(in_root.string()); }, in_root},
      {"the opener given a file outside the root", [&] { return ShellOpen(not_in_root.string()); }, not_in_root},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(c.record, ec);
    const auto started = testing_support::StartElevated({}, [&]() -> std::string {
      auto child = c.start();
      if (!child) return "not started";
      uint32_t code = 0;
      if (child->Wait(std::chrono::seconds(60), &code) != WaitResult::kExited) return "did not end";
      return code == 0 ? "" : "exit code " + std::to_string(code);
    });
    ASSERT_EQ(started.refused, "");
    EXPECT_EQ(started.then, "");
    EXPECT_EQ(testing_support::ReadHostFile(c.record), "65534 /nonexistent\n");
  }
}

// Run as root in a root only root may change, as a run that keeps root: a
// child (a setup program, the client, journalctl, the proxy-script helper, a
// newer installer) gets root's own environment, whatever the login user's
// session left in ours: none of the user's folders, bus or module paths, no
// search through the user's PATH; the locale when it names no path.
TEST(SpawnTest, AsRootAChildGetsRootsOwnEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot root;
  const struct {
    const char* name;
    const char* planted;
    std::optional<std::string> seen;  // nullopt: the child has no such variable
  } kCases[] = {
      {"XDG_DATA_HOME", "/home/user/.local/share", std::nullopt},
      {"XDG_RUNTIME_DIR", "/run/user/1000", std::nullopt},
      {"XDG_CONFIG_HOME", "/home/user/.config", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", elevated_env::kNoSessionBus},
      {"GTK_MODULES", "/home/user/module.so", std::nullopt},
      {"GTK_PATH", "/home/user/gtk", std::nullopt},
      {"GIO_EXTRA_MODULES", "/home/user/gio", std::nullopt},
      {"LD_PRELOAD", "/home/user/preload.so", std::nullopt},
      {"LD_LIBRARY_PATH", "/home/user/lib", std::nullopt},
      {"TMPDIR", "/home/user/tmp", std::nullopt},
      {"PATH", "/home/user/bin:/usr/bin:/bin", elevated_env::kSystemPath},
      {"HOME", "/home/user", "/root"},
      {"USER", "user", "root"},
      {"NO_AT_BRIDGE", "0", "1"},
      {"LANG", "de_DE.UTF-8", "de_DE.UTF-8"},
      {"LANGUAGE", "de:en_GB", "de:en_GB"},
      {"LC_MESSAGES", "../../home/user/locale", std::nullopt},
      {"DISPLAY", ":7", ":7"},
      {"NUVAREL_SOME_SETTING", "x=y", "x=y"},
  };
  for (const auto& c : kCases) ::setenv(c.name, c.planted, 1);
  SpawnOptions options;
  options.working_dir = root.path();
  auto child = Spawn(TestChildPath(), {TestChildPath().string(), "report"}, options);
  ASSERT_TRUE(child);
  uint32_t code = 0;
  ASSERT_EQ(child->Wait(std::chrono::seconds(60), &code), WaitResult::kExited);
  const auto report = ReadReport(root);
  ASSERT_TRUE(report.is_object());
  const auto env = report["env"].get<std::vector<std::string>>();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> values;
    for (const std::string& line : env) {
      if (line.starts_with(std::string(c.name) + "=")) values.push_back(line.substr(std::strlen(c.name) + 1));
    }
    EXPECT_EQ(values, c.seen ? std::vector<std::string>{*c.seen} : std::vector<std::string>{});
  }
}

// Run as root in a root only root may change: the desktop's opener starts
// as the login user, wholly (every user and group id, the user's groups, no
// capability, the user's home), and not at all when no login user is known.
TEST(ShellOpenTest, AsRootOpensAsTheLoginUserOrNotAtAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot outside;
  testing_support::ScopedRoot root;  // the current one
  const std::filesystem::path opener = outside.path() / "opener";
  const std::filesystem::path records = outside.path() / "records";
  // Writes what the kernel says of it into the file it is asked to open.
  testing_support::WriteHostFile(
      opener, "#!/bin/sh\n{ grep -E '^(Uid|Gid|Groups|CapEff):' /proc/$$/status; echo \"$HOME $USER\"; } > \"$1\"\n");
  std::filesystem::create_directories(records);
  std::filesystem::permissions(opener, std::filesystem::perms(0755));
  std::filesystem::permissions(records, std::filesystem::perms(0777));
  std::filesystem::permissions(outside.path(), std::filesystem::perms(0755));
  root.WriteMachineJson({{"shell_open", opener.string()}});
  const std::optional<elevated_env::Account> nobody = elevated_env::AccountOf(65534);
  ASSERT_TRUE(nobody);
  std::vector<gid_t> groups = nobody->groups;
  std::sort(groups.begin(), groups.end());
  std::string as_nobody = "Uid:\t65534\t65534\t65534\t65534\n";
  as_nobody += "Gid:\t" + std::to_string(nobody->gid) + "\t" + std::to_string(nobody->gid) + "\t" +
               std::to_string(nobody->gid) + "\t" + std::to_string(nobody->gid) + "\nGroups:\t";
  for (gid_t g : groups) as_nobody += std::to_string(g) + " ";
  as_nobody += "\nCapEff:\t0000000000000000\n" + nobody->home + " " + nobody->name + "\n";

  const struct {
    const char* name;
    const char* sudo_uid;                 // nullptr: none
    std::optional<std::string> recorded;  // nullopt: nothing is opened
  } kCases[] = {
      {"a login user", "65534", as_nobody},
      {"no login user (a root shell)", nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path record = records / (std::string(c.name) + ".txt");
    ::unsetenv("PKEXEC_UID");
    if (c.sudo_uid) {
      ::setenv("SUDO_UID", c.sudo_uid, 1);
    } else {
      ::unsetenv("SUDO_UID");
    }
    // The kernel's login uid comes first, where this session has one.
    if (root::KnownLoginUid() != (c.sudo_uid ? std::optional<uid_t>(65534) : std::nullopt)) continue;
    int error = 0;
    auto child = ShellOpen(record.string(), &error);
    if (!c.recorded) {
      EXPECT_FALSE(child);
      EXPECT_EQ(error, EPERM);
      EXPECT_FALSE(std::filesystem::exists(record));
      continue;
    }
    ASSERT_TRUE(child) << error;
    uint32_t code = 0;
    ASSERT_EQ(child->Wait(std::chrono::seconds(60), &code), WaitResult::kExited);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(testing_support::ReadHostFile(record), *c.recorded);
  }
}

}  // namespace
}  // namespace platform::process
