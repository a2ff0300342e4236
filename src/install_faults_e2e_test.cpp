// Whole silent installs that meet trouble: a full disk under the data
// folder, archives that are hostile or not what the list says, and a run
// killed at the moments between its last steps. The built installer runs
// against the fake backend (testing/fake_backend), each case in a fresh
// root; what a run leaves is read back from the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/firewall.h"
#include "common/base/hash.h"
#include "common/base/registry.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/process/process.h"
#include "platform/store/registry.h"
#include "src/install_faults_fixture.h"
#include "src/stop_sources_fixture.h"
#include "testing/archive_fixture.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/fake_setup.h"
#include "testing/private_mounts.h"
#include "testing/range_server/range_server.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/silent_resolver.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace install_faults {

using testing_support::PrivateMounts;

// A case of the data folder on a small disk.
struct SmallDiskCase {
  const char* name;  // the case's name in the test's
  int64_t pad;       // incompressible bytes in every archive
  bool big_zeros;    // the client unpacks to far more than its archive
  int exit_code;
  const char* log;
  bool downloads;
};
void PrintTo(const SmallDiskCase& c, std::ostream* os) { *os << c.name; }
class ASmallDataDisk : public InstallFaultsTest, public ::testing::WithParamInterface<SmallDiskCase> {};

// The data folder (download and staging folders) on a small disk: a list
// that needs more than it has is refused before any download, with its own
// exit code; an archive that fits but unpacks to more than the disk holds
// fails the unpacking (the writes that found no room are failures), and
// what it wrote is removed.
TEST_P(ASmallDataDisk, NeverEndsInASuccess) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs the right to mount a file system (root)";
  const SmallDiskCase& c = GetParam();
  ASSERT_TRUE(MountSmallDisk(DataFolder(), "6m"));
  fake_backend::Options options;
  options.pad_bytes = c.pad;
  if (c.big_zeros) {
    options.archives["client"] = OwnArchive(
        "client", ClientEntries({testing_support::FileEntry("payload/zeros.bin", std::string(16 << 20, '\0'))}));
  }
  StartBackend(options);
  EXPECT_EQ(RunInstaller({"--mode=2"}), c.exit_code) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log, c.log)) << log;
  EXPECT_FALSE(Has(log, "[NotifyComplete]: NotifyComplete")) << log;
  if (!c.downloads) {
    EXPECT_EQ(ArchiveGets(), std::vector<std::string>{}) << "nothing downloaded";
  }
  // No engine, and no unpacked half of one.
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
  EXPECT_FALSE(fs::exists(DataFolder() / "Component" / "client"));
  EXPECT_FALSE(fs::exists(InstallFolder() / "Application" / "3.1.0.0" / "NuvarelStore.exe"));
  platform::registry::CloseHives();
  backend_.reset();
  ::umount2(DataFolder().c_str(), MNT_DETACH);
}
INSTANTIATE_TEST_SUITE_P(
    InstallFaultsTest, ASmallDataDisk,
    ::testing::Values(
        SmallDiskCase{"TheArchiveDoesNotFit", 7 << 20, false, 10,
                      "not enough disk space at C:\\Program Files\\Corvane\\NuvarelData\\Component: ", false},
        SmallDiskCase{"TheArchiveFitsItsUnpackingDoesNot", 3 << 20, false, 10,
                      "not enough disk space at C:\\Program Files\\Corvane\\NuvarelData\\Component\\client: ", true},
        SmallDiskCase{"TheClientUnpacksToMoreThanTheDisk", 0, true, 5, "extract file fail", true}),
    [](const ::testing::TestParamInfo<SmallDiskCase>& info) { return std::string(info.param.name); });

// Archives that are not what they should be: a chain of links whose every
// text stays in the folder but which together lead out of it, and an
// archive of another size than the list says (with the right MD5).
TEST_F(InstallFaultsTest, HostileOrMislistedArchivesAreNotInstalled) {
  struct Case {
    const char* name;
    std::function<void(InstallFaultsTest&, fake_backend::Options&, const fs::path& outside)> prepare;
    int exit_code;
    const char* log;
  } cases[] = {
      {"a chain of thirteen links out of the folder",
       [](InstallFaultsTest& t, fake_backend::Options& o, const fs::path& outside) {
         using testing_support::ArchiveEntry;
         std::vector<ArchiveEntry> extra;
         const auto link = Link;
         // l1 -> l2 -> ... -> l13, and l13 goes down through "d" (the folder
         // itself) as often as it then climbs, up to the root's "outside"
         // folder: every text alone stays inside.
         const fs::path staging = DataFolder() / "Component" / "client";
         const auto rel = staging.lexically_relative(outside.parent_path());
         const auto ups = std::distance(rel.begin(), rel.end());
         std::string last;
         for (int i = 0; i < ups; ++i) last += "d/";
         for (int i = 0; i < ups; ++i) last += "../";
         extra.push_back(link("d", "."));
         extra.push_back(link("l13", last + "outside"));
         for (int i = 12; i >= 1; --i) extra.push_back(link("l" + std::to_string(i), "l" + std::to_string(i + 1)));
         o.archives["client"] = t.OwnArchive("client", ClientEntries(std::move(extra)));
       },
       5, "link chain out of the folder"},
      // d dangles (there is no x), so each text and each link as it stands
      // stays inside; once a folder x appears, c climbs out through d.
      {"a link through a missing folder",
       [](InstallFaultsTest& t, fake_backend::Options& o, const fs::path&) {
         o.archives["client"] = t.OwnArchive("client", ClientEntries({Link("d", "x/../."), Link("c", "d/d/..")}));
       },
       5, "link chain out of the folder"},
      {"a list that says 40 MiB for a small archive",
       [](InstallFaultsTest&, fake_backend::Options& o, const fs::path&) { o.listed_sizes["client"] = 40 << 20; }, 7,
       "compare size fail, local size "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    fake_backend::Options options;
    c.prepare(*this, options, outside);
    StartBackend(options);
    EXPECT_EQ(RunInstaller({"--mode=2"}), c.exit_code) << Log();
    const std::string log = Log();
    EXPECT_TRUE(Has(log, c.log)) << log;
    EXPECT_FALSE(Has(log, "[NotifyComplete]: NotifyComplete")) << log;
    ExpectNothingOutside(outside);
    EXPECT_FALSE(fs::exists(DataFolder() / "Component" / "client")) << "the unpacked folder is removed";
    for (const auto& [path, what] : Tree(InstallFolder())) EXPECT_FALSE(what.starts_with("link ")) << path;
    EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
    platform::registry::CloseHives();
    backend_.reset();
  }
}

std::function<bool()> ValueIsSet(base::RegRoot hive, std::u16string key, std::u16string name) {
  return [=] {
    const bool set = !base::RegReadString(hive, key, name, u"").empty();
    platform::registry::CloseHives();
    return set;
  };
}
std::function<bool()> Logged(std::string text) {
  return [=] { return Has(Log(), text); };
}

// A moment between a run's last steps, and how the test sees that the run
// has reached it.
struct KillPoint {
  const char* name;  // the case's name in the test's
  std::function<bool()> reached;
};
void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }
class ARunKilled : public InstallFaultsTest, public ::testing::WithParamInterface<KillPoint> {};

// The reporting SDK's machine-id share is one for every run of the
// installer of a user. A run that keeps it locked as it generates the id
// (stopped, hung) holds a later run only a while: that run generates the id
// itself and installs.
TEST_F(InstallFaultsTest, ARunHoldingTheSharedMachineIdHoldsNoLaterRun) {
  char folder[] = "/tmp/nuvarel-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path runtime = folder;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  StartBackend();
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  std::vector<int> held;
  for (const auto& entry : fs::directory_iterator(runtime)) {
    if (!entry.path().filename().string().starts_with("farsel_machine_id_")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty()) << "the run left no machine-id share in " << runtime;
  {
    ScopedRoot again;
    EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
    EXPECT_TRUE(Has(Log(), "log end")) << Log();
  }
  for (const int fd : held) ::close(fd);
  ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::remove_all(runtime, ec);
}

// The reporting SDK's three files that every run of a user shares: the
// machine-id share, the profile and the event counter's lock. A run stopped
// with Ctrl-Z while it holds them all (generating the id, counting an
// event) holds a later run only a moment for each: it names each file once,
// goes on without it, and installs.
TEST_F(InstallFaultsTest, TheSdkFilesOfAStoppedRunAreNamedAndTheNextRunInstalls) {
  char folder[] = "/tmp/nuvarel-sdk-files-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path runtime = fs::path(folder) / "run";
  const fs::path data = fs::path(folder) / "data";
  fs::create_directories(runtime);
  fs::create_directories(data);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  struct Cleanup {
    std::string folder;
    pid_t holder = -1;
    ~Cleanup() {
      if (holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
      }
      ::unsetenv("XDG_RUNTIME_DIR");
      ::unsetenv("XDG_DATA_HOME");
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};
  StartBackend();
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();

  std::set<std::string> held;
  for (const auto& entry : fs::directory_iterator(runtime)) {
    if (entry.path().filename().string().starts_with("farsel_machine_id_")) held.insert(entry.path().string());
  }
  ASSERT_EQ(held.size(), 1u) << "the run left no machine-id share in " << runtime;
  const fs::path profile = data / "Corvane" / "farsel" / "GlobalMgr.db";
  ASSERT_TRUE(fs::is_regular_file(profile)) << profile;
  held.insert(profile.string());
  size_t counters = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "Corvane" / "FarselConfig", ec)) {
    if (!entry.path().string().ends_with(".ini.lock")) continue;
    held.insert(entry.path().string());
    ++counters;
  }
  ASSERT_GE(counters, 1u) << "the run left no counter lock";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  cleanup.holder = ::fork();
  if (cleanup.holder == 0) {
    for (const std::string& path : held) {
      const int fd = ::open(path.c_str(), O_RDWR);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    }
    (void)!::write(ready[1], "h", 1);
    ::raise(SIGSTOP);
    for (;;) ::pause();
  }
  ASSERT_GT(cleanup.holder, 0);
  ::close(ready[1]);
  char h = 0;
  const bool holding = ::read(ready[0], &h, 1) == 1;
  ::close(ready[0]);
  ASSERT_TRUE(holding) << "the holder could not take the files";
  int status = 0;
  ASSERT_EQ(::waitpid(cleanup.holder, &status, WUNTRACED), cleanup.holder);
  ASSERT_TRUE(WIFSTOPPED(status));

  ScopedRoot again;
  std::string err;
  const int code = testing_support::RunToEndReadingStderr(
      [](int stderr_fd) {
        platform::process::SpawnOptions options;
        options.environment = testing_support::ChildEnvironment();
        options.stderr_fd = stderr_fd;
        const fs::path installer = testing_support::InstallerPath();
        return platform::process::Spawn(installer, {installer.string(), "--mode=2"}, options);
      },
      &err);
  const std::string log = Log();
  EXPECT_EQ(code, 0) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;
  for (const std::string& path : held) {
    const std::string line = path + " is held by another program";
    EXPECT_TRUE(Has(log, line) || Has(err, line)) << line << "\n" << err << log;
    // Once: a file given up is only tried after that.
    const auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    EXPECT_LE(count(log), 1u) << line;
  }
}

// A run killed at any of the moments between its last steps: the next run
// ends with what a clean install leaves (files with their hashes, registry
// values of both hives, the uninstall entry, links) and no stale database
// journal.
TEST_P(ARunKilled, IsCompletedByTheNext) {
  InstallState clean;
  {
    ScopedRoot reference;
    StartBackend();
    ASSERT_EQ(RunInstaller({"--mode=2"}), 0);
    clean = ReadState();
    ASSERT_FALSE(clean.files.empty());
    ASSERT_TRUE(clean.registry.count("HKLM\\" + base::WideToUtf8(kUninstallKey) + "\\DisplayVersion"));
    backend_.reset();
  }
  StartBackend();
  auto first = Start({"--mode=2"});
  ASSERT_TRUE(WaitFor(first, GetParam().reached)) << "the run ended before the point\n" << Log();
  ASSERT_TRUE(first.Kill());
  ASSERT_EQ(first.Wait(std::chrono::seconds(30)), platform::process::WaitResult::kExited);

  EXPECT_EQ(RunInstaller({"--mode=2"}), 0);
  const InstallState again = ReadState();
  EXPECT_EQ(again.files, clean.files);
  EXPECT_EQ(again.links, clean.links);
  EXPECT_EQ(again.registry, clean.registry);
  EXPECT_TRUE(again.stale.empty()) << again.stale.front();
  backend_.reset();
}
INSTANTIATE_TEST_SUITE_P(
    InstallFaultsTest, ARunKilled,
    ::testing::Values(KillPoint{"AfterTheDownload", Logged("[Download]: download success client")},
                      KillPoint{"AfterTheClientsSetup", Logged("[InstallComps]: install success client")},
                      KillPoint{"DuringRegistration", ValueIsSet(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayName")},
                      KillPoint{"OnceAVersionValueIsWritten",
                                [] {
                                  return ValueIsSet(HKEY_LOCAL_MACHINE, kProductKey, u"Version")() ||
                                         ValueIsSet(HKEY_CURRENT_USER, kProductKey, u"Version")();
                                }},
                      KillPoint{"AfterTheUsersVersionValue", ValueIsSet(HKEY_CURRENT_USER, kProductKey, u"Version")}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// Whether the installer's firewall rule is in the root's firewall store.
bool FirewallRuleIsSet() {
  const auto rules = base::GetFirewallRules();
  return rules && base::FindFirewallRule(*rules, base::kInstallerFirewallRuleName).has_value();
}

// The SDK's stop of the run's install (message 50002), from a second
// process; true when the installer took it.
// A stop while the client's setup program never ends: the stop sequence
// gives up on the job, shutdown's wait for the install thread (shortened in
// the test build) gives up too, and the run ends unfinished: exit code 102
// and its report, the firewall rule removed, the log ended. A stop does not
// interrupt a setup program, so the program is left running.
TEST_F(InstallFaultsTest, AStopWhileTheSetupProgramHangsEndsTheRunUnfinished) {
  std::vector<testing_support::ArchiveEntry> entries;
  for (auto& e : ClientEntries()) {
    if (e.name != "fake_setup.json") entries.push_back(std::move(e));
  }
  entries.push_back(testing_support::FileEntry("fake_setup.json", R"({"hang": true})"));
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", entries);
  StartBackend(options);
  // Every event in the log, as it is raised.
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_farsel_debug", 1));
  platform::registry::CloseHives();
  ::setenv("NUVAREL_TEST_INSTALL_THREAD_WAIT_MS", "1000", 1);

  auto run = Start({"--mode=2"}, testing_support::InstallerTestBuildPath());
  const fs::path calls = CurrentRoot() / "fake_setup_calls.jsonl";
  std::error_code ec;
  ASSERT_TRUE(WaitFor(run, [&] { return fs::file_size(calls, ec) > 0 && !ec; }))
      << "the setup program was not started\n"
      << Log();
  EXPECT_TRUE(FirewallRuleIsSet());
  ASSERT_TRUE(stop_sources::SendSdkStop());
  uint32_t code = 0;
  ASSERT_EQ(run.Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited) << "the run did not end";
  EXPECT_EQ(code, 102u);

  const std::string log = Log();
  EXPECT_TRUE(Has(log, "[user-ctrl] stop")) << log;
  EXPECT_TRUE(Has(log, "install_task exit stuck")) << log;
  EXPECT_TRUE(Has(log, "the run ends unfinished, exit code 102")) << log;
  EXPECT_TRUE(Has(log, R"("error_code":"102","error_message":"install thread still running at shutdown")")) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;
  EXPECT_FALSE(FirewallRuleIsSet());
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
  platform::registry::CloseHives();

  std::ifstream in(calls);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  ::kill(nlohmann::json::parse(line).at("pid").get<pid_t>(), SIGKILL);
}

// The IPC sockets in the root (the installer's receivers).
std::vector<fs::path> IpcSockets() {
  std::vector<fs::path> sockets;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(CurrentRoot() / "ipc", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_socket(ec)) sockets.push_back(it->path());
  }
  return sockets;
}

// The signals the process catches ("SigCgt" of its status), as a mask.
std::optional<uint64_t> CaughtSignals(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}
bool Catches(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// SIGTERM, SIGHUP and SIGINT (a logout, a service stop, Ctrl-C on a
// terminal) and the SDK's stop during the download: the run stops and goes
// through its whole shutdown, its IPC endpoint closed.
TEST_F(InstallFaultsTest, EveryStopEndsTheRunAsAStopDoes) {
  using namespace stop_sources;
  for (const Source& source : {kTerm, kHangUp, kInterrupt, kSdkStop}) {
    SCOPED_TRACE(source.name);
    ScopedRoot root;
    fake_backend::Options options;
    // The download goes silent and the run waits in it.
    options.stall_after_bytes = 1024;
    options.pad_bytes = 64 << 10;
    StartBackend(options);
    auto run = Start({"--mode=2"});
    ASSERT_TRUE(WaitFor(run, [&] { return !ArchiveGets().empty(); })) << "no download began\n" << Log();
    EXPECT_TRUE(FirewallRuleIsSet());
    EXPECT_FALSE(IpcSockets().empty());
    ASSERT_TRUE(Send(source, static_cast<pid_t>(run.pid())));
    uint32_t code = 0;
    ASSERT_EQ(run.Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited)
        << "the run did not end";
    EXPECT_EQ(code, 102u);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, LogLine(source))) << log;
    EXPECT_TRUE(Has(log, "log end")) << log;
    EXPECT_FALSE(FirewallRuleIsSet());
    const auto sockets = IpcSockets();
    EXPECT_TRUE(sockets.empty()) << sockets.front();
    backend_.reset();
  }
}

// A download server that trickles a byte a second holds no silent run:
// each transfer is given up under the speed floor (its window shortened in
// the test build), the fallback's too, and the run ends with the download's
// code and a line naming the slow transfer.
TEST_F(InstallFaultsTest, ATricklingDownloadServerEndsASilentRunWithTheSlowTransferNamed) {
  fake_backend::Options options;
  options.throttle_bytes_per_second = 1;
  // More than the server sends at once before its first wait.
  options.pad_bytes = 64 << 10;
  StartBackend(options);
  ::setenv("NUVAREL_TEST_DOWNLOAD_FLOOR_WINDOW_MS", "500", 1);
  auto run = Start({"--mode=2"}, testing_support::InstallerTestBuildPath());
  ::unsetenv("NUVAREL_TEST_DOWNLOAD_FLOOR_WINDOW_MS");
  uint32_t code = 0;
  const auto ended = run.Wait(std::chrono::minutes(2), &code);
  if (ended != platform::process::WaitResult::kExited) {
    run.Kill();
    run.Wait(std::chrono::seconds(30));
  }
  ASSERT_EQ(ended, platform::process::WaitResult::kExited) << "the trickle held the run\n" << Log();
  EXPECT_EQ(code, 2u);
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "under the floor of 1024 bytes/s; the transfer is given up")) << log;
  EXPECT_TRUE(Has(log, "winhttp download error, httpcode ")) << log;
  EXPECT_TRUE(Has(log, ", errorcode 12002")) << log;
}

// The hives and the installer's databases (SQLite files of the drive and
// the registry) as they are now.
std::vector<std::string> SqliteFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const fs::path& folder : {CurrentRoot() / "registry", CurrentRoot() / "drive_c"}) {
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".db") files.push_back(it->path().string());
    }
  }
  return files;
}

// SIGTERM during the download while another program holds the hives and
// the installer's databases (each with its write transaction open): the
// writes that the stop's records make wait for them no longer than the stop,
// and the run ends stopped, its stores whole for the next run. Each of
// those writes waited out its 10 s or 5 s before, and the run took 40 s. The
// test's bound lies below one hive's wait.
TEST_F(InstallFaultsTest, AStopEndsTheRunWhileAnotherProgramHoldsItsStores) {
  fake_backend::Options options;
  options.stall_after_bytes = 1024;
  options.pad_bytes = 64 << 10;
  StartBackend(options);
  auto run = Start({"--mode=2"});
  ASSERT_TRUE(WaitFor(run, [&] { return !ArchiveGets().empty(); })) << "no download began\n" << Log();
  const std::vector<std::string> files = SqliteFiles();
  ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& f) { return Has(f, "HKLM.db"); }));
  std::vector<std::string> args{"hold-sqlite"};
  args.insert(args.end(), files.begin(), files.end());
  auto holder = testing_support::StartTestChild(args);
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "held");
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
  uint32_t code = 0;
  const bool ended = run.Wait(std::chrono::seconds(9), &code) == platform::process::WaitResult::kExited;
  const bool still_held = holder->process.IsRunning();
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(std::chrono::minutes(1)), platform::process::WaitResult::kExited);
  if (!ended) run.Wait(std::chrono::minutes(2), &code);
  ASSERT_TRUE(ended) << "the run waited for the stores\n" << Log();
  EXPECT_TRUE(still_held);
  EXPECT_EQ(code, 102u);
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "signal 15 received: the run stops")) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;

  // The stores hold nothing half-written: the next run installs.
  backend_.reset();
  StartBackend();
  EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"3.1.0.7");
  platform::registry::CloseHives();
}

// SIGTERM while the install stage waits for a lock of its hives that
// another program holds (after the setup program, at the registration's
// writes): the wait ends with the stop, and the run ends stopped (102), not
// with the registry's failure and not after the whole wait. The test's
// bound lies below one hive's wait.
TEST_F(InstallFaultsTest, AStopWhileTheInstallWaitsOnAHeldHiveEndsTheRunStopped) {
  auto manifest = nlohmann::json::parse(ReadHostFile(fake_backend::DefaultFixtures() / "client" / "fake_setup.json"));
  manifest.erase("values");  // the setup program itself writes no hive
  manifest["wait_for"] = kSetupGate;
  std::vector<testing_support::ArchiveEntry> entries;
  for (auto& e : ClientEntries()) {
    if (e.name != "fake_setup.json") entries.push_back(std::move(e));
  }
  entries.push_back(testing_support::FileEntry("fake_setup.json", manifest.dump()));
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", entries);
  StartBackend(options);
  ASSERT_EQ(::mkfifo((CurrentRoot() / kSetupGate).c_str(), 0600), 0);
  auto run = Start({"--mode=2"});
  const fs::path calls = CurrentRoot() / "fake_setup_calls.jsonl";
  std::error_code ec;
  ASSERT_TRUE(WaitFor(run, [&] { return fs::file_size(calls, ec) > 0 && !ec; }))
      << "the setup program was not started\n"
      << Log();
  std::vector<std::string> args{"hold-sqlite"};
  for (const auto& entry : fs::directory_iterator(CurrentRoot() / "registry")) {
    if (entry.path().extension() == ".db") args.push_back(entry.path().string());
  }
  ASSERT_GT(args.size(), 1u);
  auto holder = testing_support::StartTestChild(args);
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "held");
  ASSERT_TRUE(OpenGate(run));
  const bool waits = WaitFor(run, [] { return Has(Log(), ".db is held by another program; waiting up to 10 s"); });
  if (waits) {
    EXPECT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGTERM), 0);
  }
  uint32_t code = 0;
  const bool ended = waits && run.Wait(std::chrono::seconds(9), &code) == platform::process::WaitResult::kExited;
  const bool still_held = holder->process.IsRunning();
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(std::chrono::minutes(1)), platform::process::WaitResult::kExited);
  if (!ended) run.Wait(std::chrono::minutes(2), &code);
  ASSERT_TRUE(waits) << "the run never waited for a hive\n" << Log();
  ASSERT_TRUE(ended) << "the run waited out the hive's lock\n" << Log();
  EXPECT_TRUE(still_held);
  EXPECT_EQ(code, 102u) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "signal 15 received: the run stops")) << log;
  EXPECT_FALSE(Has(log, "exit stuck")) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
  platform::registry::CloseHives();
}

// A run started under nohup: the hang-up that the parent set to be ignored
// stays ignored. The SIGTERM sent after it ends the run, and the hang-up is
// never read as a stop.
TEST_F(InstallFaultsTest, ARunStartedUnderNohupIgnoresTheHangUp) {
  fake_backend::Options options;
  options.stall_after_bytes = 1024;
  options.pad_bytes = 64 << 10;
  StartBackend(options);
  auto run = testing_support::StartProgram("/usr/bin/nohup", {testing_support::InstallerPath().string(), "--mode=2"});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitFor(*run, [&] { return !ArchiveGets().empty(); })) << "no download began\n" << Log();
  const auto pid = static_cast<pid_t>(run->pid());
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  uint32_t code = 0;
  ASSERT_EQ(run->Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited) << "the run did not end";
  EXPECT_EQ(code, 102u);
  const std::string log = Log();
  EXPECT_FALSE(Has(log, "signal 1 received")) << log;
  EXPECT_TRUE(Has(log, "signal 15 received: the run stops")) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;
}

// The state letter of the process ("State:" of its status: R, S, T, Z,
// ...); 0 when it is gone.
char ProcessState(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) return line[7];
  }
  return 0;
}

// Stop signals once the run is over (its log ended, the watcher gone): the
// run's 0 stands, the signals are not the process's end. The moment between
// the watcher letting the signals go and the process's exit is short: the
// process is held (SIGSTOP) while the test looks, the signals go out only
// while it is held alive with them let go, and a run whose moment the test
// missed is tried again in a fresh root. A test that sent nothing fails.
TEST_F(InstallFaultsTest, StopSignalsAfterTheLogEndLeaveTheExitCodeAlone) {
  StartBackend();
  bool sent = false;
  for (int attempt = 1; attempt <= 10 && !sent; ++attempt) {
    SCOPED_TRACE(attempt);
    ScopedRoot root;
    auto run = Start({"--mode=2"});
    const auto pid = run.pid();
    ASSERT_TRUE(WaitFor(run, [&] { return Has(Log(), "log end"); })) << Log();
    const auto released = [&] {
      const auto caught = CaughtSignals(pid);
      return caught && !Catches(*caught, SIGTERM);
    };
    WaitFor(run, [&] {
      if (!released() || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return false;
      // Not reaped while the test waits: the id is still the run's.
      char state = 0;
      testing_support::WaitUntil([&] {
        state = ProcessState(pid);
        return state == 'T' || state == 't' || state == 'Z' || state == 0;
      });
      if ((state == 'T' || state == 't') && released()) {
        for (const int sig : {SIGTERM, SIGHUP, SIGINT}) ::kill(static_cast<pid_t>(pid), sig);
        sent = true;
      }
      ::kill(static_cast<pid_t>(pid), SIGCONT);
      return sent;
    });
    uint32_t code = 0;
    ASSERT_EQ(run.Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited);
    EXPECT_EQ(code, 0u) << (sent ? "a signal after the run's end changed its exit code" : "");
  }
  EXPECT_TRUE(sent) << "no run was held between the release of its signals and its end: nothing was tested";
}

// The installer runs as a normal user, for whom a folder without search
// permission hides what is in it: an escaping link in such a folder is
// still found, and the client's archive is not installed.
TEST_F(InstallFaultsTest, AFolderWithoutSearchPermissionHidesNoLinkFromANormalUser) {
  for (const int mode : {0644, 0000}) {
    SCOPED_TRACE(mode);
    ScopedRoot root;
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    testing_support::ArchiveEntry folder;
    folder.kind = testing_support::ArchiveEntry::Kind::kDirectory;
    folder.name = "s";
    folder.mode = mode;
    // s/l climbs to the folder, goes back into it through d and climbs one
    // more: the parent of the staging folder.
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", ClientEntries({folder, Link("d", "."), Link("s/l", "../d/..")}));
    StartBackend(options);
    // The whole root is the user's own, as a user's installation is.
    const bool as_nobody = ::geteuid() == 0;
    if (as_nobody) {
      ASSERT_EQ(::lchown(root.path().c_str(), 65534, 65534), 0);
      for (const auto& item : fs::recursive_directory_iterator(root.path())) {
        ASSERT_EQ(::lchown(item.path().c_str(), 65534, 65534), 0) << item.path();
      }
    }
    // The user's own temporary folder holds the log.
    const auto user_log = [&] {
      return as_nobody
                 ? ReadHostFile(root.drive_c() / "Users/nobody/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log")
                 : Log();
    };
    EXPECT_EQ(RunInstaller({"--mode=2"}, true), 5) << user_log();
    const std::string log = user_log();
    EXPECT_TRUE(Has(log, "refused entry \"s/l\": link chain out of the folder")) << log;
    EXPECT_FALSE(Has(log, "[NotifyComplete]: NotifyComplete")) << log;
    ExpectNothingOutside(outside);
    EXPECT_FALSE(fs::exists(DataFolder() / "Component" / "client")) << "the unpacked folder is removed";
    EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"");
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// The report server named by a host name that the machine's name server
// never answers for: every upload waits for an address, and the run's end
// (the reporting SDK's stop) does not wait for the lookups. The install
// succeeds and the run ends with its log.
TEST_F(InstallFaultsTest, AReportServerWhoseNameNeverResolvesDoesNotHoldTheRunsEnd) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(CurrentRoot() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  StartBackend();
  const fs::path deployment = backend_->deployment_file();
  nlohmann::json settings = nlohmann::json::parse(ReadHostFile(deployment));
  settings["report_server"]["host"] = "report.nuvarel.corvane.com";
  testing_support::WriteHostFile(deployment, settings.dump(2));

  auto run = Start({"--mode=2"});
  uint32_t code = 0;
  // The lookups, left alone, would hold the run for minutes.
  ASSERT_EQ(run.Wait(std::chrono::seconds(100), &code), platform::process::WaitResult::kExited)
      << "the run's end waited for the host-name lookups\n"
      << Log();
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(resolver->WaitForQuery(std::chrono::seconds(0))) << "no upload looked the host up";
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "install_task exit")) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;
  EXPECT_EQ(backend_->collector()->counts().connections, 0);
  backend_.reset();
}

// The web API named by a host name that the machine's name server never
// answers for: the silent run's first request waits for the address. A
// stop ends that wait at once and the run ends with its log, long before
// the resolver's time-outs (150 s) would have let the request go.
class AStopWhileTheWebApiIsLookedUp : public InstallFaultsTest,
                                      public ::testing::WithParamInterface<stop_sources::Source> {};

TEST_P(AStopWhileTheWebApiIsLookedUp, EndsTheRunAtOnce) {
  const stop_sources::Source source = GetParam();
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(CurrentRoot() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  StartBackend();
  const fs::path deployment = backend_->deployment_file();
  nlohmann::json settings = nlohmann::json::parse(ReadHostFile(deployment));
  for (const char* which : {"production_host", "test_host"}) settings["web_api"][which] = "api.nuvarel.corvane.com";
  testing_support::WriteHostFile(deployment, settings.dump(2));

  auto run = Start({"--mode=2"});
  ASSERT_TRUE(resolver->WaitForQuery(std::chrono::seconds(60))) << "the run looked nothing up\n" << Log();
  ASSERT_TRUE(stop_sources::Send(source, static_cast<pid_t>(run.pid())));
  uint32_t code = 0;
  // Left to the lookup, the run's end would wait 30 s and more.
  ASSERT_EQ(run.Wait(std::chrono::seconds(25), &code), platform::process::WaitResult::kExited)
      << "the stop waited for the web API's address\n"
      << Log();
  EXPECT_EQ(code, 102u);
  const std::string log = Log();
  EXPECT_TRUE(Has(log, stop_sources::LogLine(source))) << log;
  EXPECT_TRUE(Has(log, "log end")) << log;
  EXPECT_FALSE(Has(log, "[NotifyComplete]: NotifyComplete")) << log;
  EXPECT_TRUE(backend_->downloads().requests().empty()) << log;
  backend_.reset();
}

INSTANTIATE_TEST_SUITE_P(EverySource, AStopWhileTheWebApiIsLookedUp,
                         ::testing::Values(stop_sources::kTerm, stop_sources::kSdkStop),
                         [](const ::testing::TestParamInfo<stop_sources::Source>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace install_faults
