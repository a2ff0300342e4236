// Elevated runs in a root that belongs to a normal user (here nobody), as
// `sudo NuvarelInstaller` makes them: the user may have planted links
// anywhere in the root, and may swap what the run unpacks there. The
// installer runs as sudo starts it (root, with the user's uid in SUDO_UID)
// against the fake backend; the run becomes the user at its start, so
// nothing outside the root changes, and nothing it starts, from the root or
// from wherever the user's data names, runs as root. A root that others
// besides the user may change ends the run at once.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/registry.h"
#include "common/base/uninstall_entry.h"
#include "platform/files/fs.h"
#include "platform/process/ipc.h"
#include "platform/process/kernel.h"
#include "platform/process/process.h"
#include "platform/store/registry.h"
#include "src/install_faults_fixture.h"
#include "testing/archive_fixture.h"
#include "testing/fake_client.h"
#include "testing/fake_setup.h"
#include "testing/occurrences.h"
#include "testing/posix_acl.h"
#include "testing/ran_as.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/user_holds.h"
#include "testing/xvfb.h"

namespace install_faults {
namespace {

using testing_support::Occurrences;

constexpr uid_t kUser = 65534;  // nobody

// A folder of the system outside the root: root's, readable by everybody,
// holding a file only root may read or change and a folder of its own.
class SystemFolder {
 public:
  SystemFolder() {
    std::string pattern = "/tmp/nuvarel-system-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
    testing_support::WriteHostFile(file(), "root's own settings\n");
    fs::permissions(file(), fs::perms(0600));
    fs::create_directories(path_ / "lib");
  }
  ~SystemFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file() const { return path_ / "system.conf"; }

 private:
  fs::path path_;
};

// Every entry of `folder`, itself included: kind and mode, owner, change
// time and content, so a creation, a write, a rename, a removal or a change
// of owner or mode shows.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  const auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_ctim.tv_sec << "."
      << st.st_ctim.tv_nsec;
    if (S_ISREG(st.st_mode)) s << " " << ReadHostFile(p);
    out[p.lexically_relative(folder).string()] = s.str();
  };
  add(folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    add(it->path());
  }
  return out;
}

// The root and all in it become the user's, as a root the user made.
void GiveToUser(const fs::path& root) {
  ASSERT_EQ(::lchown(root.c_str(), kUser, kUser), 0);
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(item.path().c_str(), kUser, kUser), 0) << item.path();
  }
}

// A link the user planted at `at` (folders on the way made as the user's).
void Plant(const fs::path& root, const fs::path& at, const fs::path& target) {
  std::vector<fs::path> made;
  for (fs::path p = at.parent_path(); !fs::exists(p); p = p.parent_path()) made.push_back(p);
  fs::create_directories(at.parent_path());
  for (const auto& p : made) ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0);
  std::error_code ec;
  fs::remove_all(at, ec);
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), kUser, kUser), 0);
  ASSERT_TRUE(at.string().starts_with(root.string()));
}

// Starts `program` (the installer unless named) as sudo starts it for the
// user, with `env` in its environment ("NAME=value" replaces the variable,
// "NAME" removes it) and its standard error on `stderr_fd`; with `held`,
// that file open on its descriptor 3, as root's shell may leave one.
std::optional<platform::process::Process> SpawnElevated(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& env = {},
                                                        int stderr_fd = STDERR_FILENO, const fs::path& held = {},
                                                        fs::path program = {}) {
  if (program.empty()) program = testing_support::InstallerPath();
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!held.empty()) {
    argv.insert(argv.begin(), {"sh", "-c", "exec 3<\"$0\" && exec \"$@\"", held.string()});
    program = "/bin/sh";
  }
  return testing_support::StartAsSudoDoes(kUser, program, {argv.begin() + 1, argv.end()}, env, stderr_fd);
}

// Runs it to its end; its standard error in *err.
int RunElevated(const std::vector<std::string>& args, std::string* err, const std::vector<std::string>& env = {},
                const fs::path& program = {}) {
  return testing_support::RunToEndReadingStderr(
      [&](int stderr_fd) { return SpawnElevated(args, env, stderr_fd, {}, program); }, err);
}

// The lines of a JSON-lines file.
std::vector<nlohmann::json> JsonLines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// The run's log, in the user's profile.
constexpr char kUsersLog[] = "drive_c/Users/nobody/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log";

struct PlantedCase {
  const char* name;
  // Relative to the root: where a link stands and whether it leads to the
  // system's file (else to its folder).
  std::vector<std::pair<std::string, bool>> links;
  int exit_code;     // of the first run and of the rerun
  const char* said;  // the line that says why ("" when the run completes)
  bool said_alone;   // as the one line of its standard error, else in its log
};

// An elevated run and its rerun in a root whose user planted links to a
// file and a folder of the system: links at a hive, the databases, the log,
// the continue task and a Start Menu entry are set aside or replaced in the
// root and the run completes; a link at the registry folder or at the
// install folder ends the run with one line and its exit code. Nothing the
// links lead to is created, changed, renamed or removed.
TEST_F(InstallFaultsTest, AnElevatedRunChangesNothingALinkInTheUsersRootLeadsTo) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const std::string programs = "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/";
  const std::string databases = "drive_c/Users/nobody/AppData/Roaming/Corvane/Nuvarel/db/";
  const PlantedCase kCases[] = {
      {"files",
       {{"registry/HKLM.db", true},
        {databases + "install_states.db", true},
        {databases + "OTable.db", true},
        {kUsersLog, true},
        {"drive_c/Program Files/Corvane/NuvarelData/continue_install_task/task.json", true},
        {programs + "岚舟拾贝匣-畅玩手机软件游戏.desktop", true}},
       0,
       "",
       false},
      {"registry folder",
       {{"registry", false}},
       111,
       "NuvarelInstaller: the registry folder " /* ... cannot be used (Permission denied) */,
       true},
      // The setup program, the user's, cannot write there.
      {"install folder", {{"drive_c/Program Files/Corvane/Nuvarel", false}}, 3, "execute setup fail, code: 91", false},
  };
  for (const PlantedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    SystemFolder system;
    StartBackend();
    GiveToUser(root.path());
    for (const auto& [at, to_file] : c.links) {
      ASSERT_NO_FATAL_FAILURE(Plant(root.path(), root.path() / at, to_file ? system.file() : system.path()));
    }
    const auto before = Snapshot(system.path());
    // The rerun resumes the continue task, which reads the task file.
    for (const bool rerun : {false, true}) {
      SCOPED_TRACE(rerun ? "rerun" : "first run");
      std::string err;
      const int code = RunElevated(rerun ? std::vector<std::string>{"--mode=2", "--auto-continue-install=1"}
                                         : std::vector<std::string>{"--mode=2"},
                                   &err);
      EXPECT_EQ(code, c.exit_code) << err;
      if (*c.said && c.said_alone) {
        EXPECT_TRUE(err.starts_with(c.said)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      } else if (*c.said) {
        const std::string log = ReadHostFile(root.path() / kUsersLog);
        EXPECT_TRUE(Has(log, c.said)) << log;
      }
      EXPECT_EQ(Snapshot(system.path()), before);
    }
    // At each name stands the link as it was (one left alone: a Start Menu
    // entry that is not the run's own stays, and the run's goes beside it),
    // a file the run made, the user's, or nothing (the task set aside).
    for (const auto& [at, to_file] : c.links) {
      struct stat st {};
      if (::lstat((root.path() / at).c_str(), &st) != 0) continue;
      std::error_code ec;
      if (S_ISLNK(st.st_mode)) {
        EXPECT_EQ(fs::read_symlink(root.path() / at, ec), to_file ? system.file() : system.path()) << at;
      } else {
        EXPECT_EQ(st.st_uid, kUser) << at;
      }
    }
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// The user's own copy of the unpacked client folder `from` (what was
// unpacked so far) at `to`, with a Setup.exe of the user's that writes the
// user id it runs as into `record` and then does what the unpacked one does.
void MakeUsersComponent(const fs::path& from, const fs::path& to, const fs::path& record) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  fs::remove(to / "payload" / "zeros.bin", ec);
  testing_support::WriteHostFile(to / "Setup.exe", "#!/bin/sh\nid -u > '" + record.string() +
                                                       "'\nFAKE_SETUP_SELF=\"$0\" exec '" +
                                                       testing_support::FakeSetupPath().string() + "' \"$@\"\n");
  fs::permissions(to / "Setup.exe", fs::perms(0755));
  for (const auto& item : fs::recursive_directory_iterator(to)) ::lchown(item.path().c_str(), kUser, kUser);
  ::lchown(to.c_str(), kUser, kUser);
}

// A program of the user's swaps the unpacked client folder for a folder of
// its own right after Setup.exe was written, while the run unpacks the rest;
// the run stands still meanwhile, as a busy machine may hold it. Whichever
// setup program runs, the one unpacked or the user's, runs as the user, and
// so does the client the run starts.
TEST_F(InstallFaultsTest, NoProgramOfTheUsersRootRunsAsRootInAnElevatedRun) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  fake_backend::Options options;
  // After Setup.exe, a payload whose unpacking leaves time for the swap.
  auto entries = ClientEntries({testing_support::FileEntry("payload/zeros.bin", std::string(32 << 20, '\0'))});
  for (auto& entry : entries) {
    if (!entry.name.ends_with("/NuvarelStore.exe")) continue;
    // The client the run starts at its end: the fake one, which records its
    // user id.
    entry.data = "#!/bin/sh\nexec '" + testing_support::FakeClientPath().string() + "' \"$@\"\n";
    entry.mode = 0755;
  }
  options.archives["client"] = OwnArchive("client", entries);
  StartBackend(options);
  GiveToUser(CurrentRoot());
  const fs::path client = DataFolder() / "Component" / "client";
  const fs::path record = CurrentRoot() / "users_setup_ran_as";

  std::vector<std::string> argv{testing_support::InstallerPath().string(), "--mode=2"};
  platform::process::SpawnOptions spawn;
  spawn.environment = testing_support::ChildEnvironment();
  spawn.environment->push_back("SUDO_UID=" + std::to_string(kUser));
  spawn.stderr_fd = STDERR_FILENO;
  auto run = platform::process::Spawn(testing_support::InstallerPath(), argv, spawn);
  ASSERT_TRUE(run);
  std::atomic<bool> over{false};
  bool swapped = false;
  std::thread user([&] {
    while (!over.load()) {
      if (!fs::exists(client / "Setup.exe")) {
        std::this_thread::yield();
        continue;
      }
      ::kill(static_cast<pid_t>(run->pid()), SIGSTOP);
      const fs::path aside = client.parent_path() / "client.unpacked";
      std::error_code ec;
      fs::rename(client, aside, ec);
      if (!ec) {
        MakeUsersComponent(aside, client, record);
        swapped = true;
      }
      ::kill(static_cast<pid_t>(run->pid()), SIGCONT);
      return;
    }
  });
  uint32_t code = 0;
  EXPECT_EQ(run->Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  over = true;
  user.join();

  std::vector<std::string> ran_as;
  for (const auto& line : JsonLines(CurrentRoot() / "fake_setup_calls.jsonl")) {
    ran_as.push_back("unpacked Setup.exe as " + line.value("euid", nlohmann::json(-1)).dump());
  }
  if (fs::exists(record)) ran_as.push_back("user's Setup.exe as " + ReadHostFile(record).substr(0, 5));
  ASSERT_FALSE(ran_as.empty()) << "no setup program ran (exit code " << code << ")\n"
                               << ReadHostFile(CurrentRoot() / kUsersLog);
  EXPECT_EQ(code, 0u);
  const auto starts = testing_support::WaitForFakeClientStarts(1);
  EXPECT_EQ(starts.size(), 1u) << "the client was not started";
  for (const std::string& line : starts) {
    ran_as.push_back("client as " +
                     nlohmann::json::parse(line, nullptr, false).value("euid", nlohmann::json(-1)).dump());
  }
  for (const std::string& what : ran_as) {
    SCOPED_TRACE(swapped ? "swapped before the start" : "the swap came late");
    EXPECT_TRUE(what.ends_with(" as 65534") || what.ends_with(" as 65534\n")) << what;
  }
  platform::registry::CloseHives();
  backend_.reset();
}

// A folder of the user's outside the root, as their home: root's folder in
// /tmp holding one of the user's.
class UsersFolder {
 public:
  UsersFolder() {
    std::string pattern = "/tmp/nuvarel-users-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    base_ = pattern;
    fs::permissions(base_, fs::perms(0755));
    fs::create_directories(path());
    EXPECT_EQ(::chown(path().c_str(), kUser, kUser), 0);
  }
  ~UsersFolder() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path path() const { return base_ / "home"; }

 private:
  fs::path base_;
};

// The environment sudo -E keeps: root's HOME and names, root's runtime
// folder and session bus, and the user's own data folder; no display.
std::vector<std::string> SudoKeptEnvironment(const fs::path& roots_runtime, const fs::path& users_data) {
  return {"HOME=/root",
          "USER=root",
          "LOGNAME=root",
          "XDG_RUNTIME_DIR=" + roots_runtime.string(),
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (roots_runtime / "bus").string(),
          "XDG_DATA_HOME=" + users_data.string(),
          "DISPLAY",
          "WAYLAND_DISPLAY"};
}

// The client's archive, whose NuvarelStore.exe records who starts it.
std::vector<testing_support::ArchiveEntry> RecordingClient(const testing_support::RanAsRecords& records) {
  auto entries = ClientEntries();
  for (auto& entry : entries) {
    if (!entry.name.ends_with("/NuvarelStore.exe")) continue;
    entry.data = records.Script("client");
    entry.mode = 0755;
  }
  return entries;
}

struct OutsideCase {
  const char* name;
  // Prepares the root and the user's folder; the arguments of the run
  // whose hand-over starts the client, and in *env what else its
  // environment holds.
  std::function<std::vector<std::string>(InstallFaultsTest& test, const fs::path& users_folder,
                                         const testing_support::RanAsRecords& records, std::vector<std::string>* env)>
      prepare;
};

// A root the user installed in, whose HKLM hive the user then pointed at a
// copy of the installed folder in the user's home with the client replaced.
void InstallPathInUsersHome(InstallFaultsTest& test, const fs::path& users_folder,
                            const testing_support::RanAsRecords& records) {
  test.StartBackend();
  GiveToUser(CurrentRoot());
  std::string err;
  EXPECT_EQ(RunElevated({"--mode=2"}, &err), 0) << err;
  const fs::path evil = users_folder / "evil";
  fs::copy(InstallFolder(), evil, fs::copy_options::recursive);
  records.WriteProgram(evil / "Application" / "3.1.0.0" / "NuvarelStore.exe", "client");
  for (const auto& item : fs::recursive_directory_iterator(evil)) ::lchown(item.path().c_str(), kUser, kUser);
  ::lchown(evil.c_str(), kUser, kUser);
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", platform::fs::ToWindowsPath(evil)));
  platform::registry::CloseHives();
  GiveToUser(CurrentRoot());
}

// The user's data names a client outside the root: a registry value of the
// user's hive (InstallPath) naming a copy of the installed folder in the
// user's home, or an install folder of the user's given on the command line;
// also when the root's name reaches the user's root only as the kernel
// resolves it (`..` after a link of root's leading into it), and when the
// user's root was taken over by a chown of its top folder alone.
// Run through sudo -E, the hand-over starts that client as the user wholly
// (every id, no capability), with the user's HOME and names, and none of
// the places root's environment carried: neither root's runtime folder nor
// its session bus, nor the data folder it named.
TEST_F(InstallFaultsTest, AClientOutsideTheRootThatTheUsersDataNamesStartsAsTheUser) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const OutsideCase kCases[] = {
      {"a registry value names the install folder",
       [](InstallFaultsTest& test, const fs::path& users_folder, const testing_support::RanAsRecords& records,
          std::vector<std::string>*) {
         InstallPathInUsersHome(test, users_folder, records);
         return std::vector<std::string>{"--mode=2"};
       }},
      {"the root named as `..` after root's link into the user's root",
       [](InstallFaultsTest& test, const fs::path& users_folder, const testing_support::RanAsRecords& records,
          std::vector<std::string>* env) {
         InstallPathInUsersHome(test, users_folder, records);
         // Read by name alone, <root's folder>/way/.. is root's folder.
         const fs::path way = users_folder.parent_path() / "way";
         fs::create_directory_symlink(CurrentRoot() / "drive_c", way);
         env->push_back("NUVAREL_ROOT=" + (way / "..").string());
         return std::vector<std::string>{"--mode=2"};
       }},
      {"the user's root whose top folder alone was made root's",
       [](InstallFaultsTest& test, const fs::path& users_folder, const testing_support::RanAsRecords& records,
          std::vector<std::string>*) {
         InstallPathInUsersHome(test, users_folder, records);
         EXPECT_EQ(::chown(CurrentRoot().c_str(), 0, 0), 0);
         EXPECT_EQ(::chmod(CurrentRoot().c_str(), 0755), 0);
         return std::vector<std::string>{"--mode=2"};
       }},
      {"the command line names an install folder of the user's",
       [](InstallFaultsTest& test, const fs::path& users_folder, const testing_support::RanAsRecords& records,
          std::vector<std::string>*) {
         fake_backend::Options options;
         options.archives["client"] = test.OwnArchive("client", RecordingClient(records));
         test.StartBackend(options);
         GiveToUser(CurrentRoot());
         return std::vector<std::string>{
             "--mode=2", "--install-directory=" + base::WideToUtf8(platform::fs::ToWindowsPath(users_folder / "inst"))};
       }},
  };
  for (const OutsideCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    UsersFolder users;
    testing_support::RanAsRecords records;
    SystemFolder system;
    const fs::path runtime = system.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0700));
    std::vector<std::string> run_env = SudoKeptEnvironment(runtime, users.path() / "data");
    const std::vector<std::string> args = c.prepare(*this, users.path(), records, &run_env);
    std::string err;
    EXPECT_EQ(RunElevated(args, &err, run_env), 0) << err;
    const std::optional<testing_support::RanAs> client = records.Wait("client");
    EXPECT_TRUE(testing_support::RanWhollyAs(client, kUser, kUser)) << ReadHostFile(CurrentRoot() / kUsersLog);
    if (client) {
      std::map<std::string, std::string> env = client->env;
      EXPECT_EQ(env["HOME"], "/nonexistent");
      EXPECT_EQ(env["USER"], "nobody");
      EXPECT_EQ(env["LOGNAME"], "nobody");
      for (const char* gone : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        EXPECT_EQ(env.count(gone), 0u) << gone << "=" << env[gone];
      }
      // The root the run was judged and worked in, by its own name.
      EXPECT_EQ(env["NUVAREL_ROOT"], CurrentRoot().string());
    }
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// What `look` finds, run in a process of the login user's own (forked, with
// the user's ids and no group of root's); "(the user's process failed)"
// when it could not run.
std::string AsTheUser(const std::function<std::string()>& look) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t user = ::fork();
  if (user == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(1);
    }
    const std::string found = look();
    ::_exit(::write(fds[1], found.data(), found.size()) == static_cast<ssize_t>(found.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string found;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) found.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (user < 0 || ::waitpid(user, &status, 0) != user || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "(the user's process failed)";
  }
  return found;
}

// What the user reaches of process `pid` from a process of their own: its
// environment as /proc shows it, and its descriptor 3 (pidfd_getfd), read;
// empty when nothing.
std::string WhatTheUserReaches(pid_t pid) {
  return AsTheUser([pid] {
    std::string reached;
    if (const int env = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC); env >= 0) {
      char buf[256];
      const ssize_t n = ::read(env, buf, sizeof buf);
      reached += "its environment (" + std::to_string(n) + " bytes read); ";
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, 3, 0)); fd >= 0) {
      char buf[256] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      reached += "its descriptor 3 (" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + ")";
    }
    return reached;
  });
}

// While an elevated run installs in the user's root (its setup program held
// at a gate), the installer itself, every thread of it, is the user's: every
// uid and gid, the user's groups, no capability. What root gave it stays
// out of the user's reach: the environment it started with is not to be
// read, and a file only root may read that root left open on its
// descriptor 3 was closed when it became the user.
TEST_F(InstallFaultsTest, AnElevatedRunInTheUsersRootIsTheUsersProcessThroughout) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  constexpr char kGate[] = "setup_gate";
  auto manifest = nlohmann::json::parse(ReadHostFile(fake_backend::DefaultFixtures() / "client" / "fake_setup.json"));
  manifest["wait_for"] = kGate;
  auto entries = ClientEntries();
  std::erase_if(entries, [](const auto& e) { return e.name == "fake_setup.json"; });
  entries.push_back(testing_support::FileEntry("fake_setup.json", manifest.dump()));
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", entries);
  StartBackend(options);
  ASSERT_EQ(::mkfifo((CurrentRoot() / kGate).c_str(), 0600), 0);
  GiveToUser(CurrentRoot());
  SystemFolder system;

  auto run = SpawnElevated({"--mode=2"}, {"SECRET_OF_ROOT=root's own"}, STDERR_FILENO, system.file());
  ASSERT_TRUE(run);
  // The setup program has started: the run is at its busiest.
  ASSERT_TRUE(WaitFor(*run, [] { return fs::exists(CurrentRoot() / "fake_setup_calls.jsonl"); }))
      << ReadHostFile(CurrentRoot() / kUsersLog);
  const fs::path proc = "/proc/" + std::to_string(run->pid());
  size_t threads = 0;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    SCOPED_TRACE(task.path().string());
    const auto status = testing_support::StatusOf(task.path() / "status");
    if (!status) continue;  // a thread that ended meanwhile
    ++threads;
    EXPECT_TRUE(testing_support::RanWhollyAs(status, kUser, kUser));
    EXPECT_EQ(status->status.at("Groups"), std::to_string(kUser));
  }
  EXPECT_GT(threads, 1u);
  EXPECT_TRUE(testing_support::RanWhollyAs(testing_support::StatusOf(proc / "status"), kUser, kUser));
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), system.file()) << fd.path();
  }
  EXPECT_EQ(WhatTheUserReaches(static_cast<pid_t>(run->pid())), "");
  // Only a reader at the other end lets this open succeed.
  EXPECT_TRUE(WaitFor(*run, [&] {
    const int fd = ::open((CurrentRoot() / kGate).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }));
  uint32_t code = 0;
  EXPECT_EQ(run->Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u);
  platform::registry::CloseHives();
  backend_.reset();
}

// What the user reads of `file` from a process of their own; empty when
// nothing.
std::string WhatTheUserReads(const fs::path& file) {
  return AsTheUser([&file] {
    std::string read;
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      read.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return read;
  });
}

struct WorkingFolderCase {
  const char* name;
  // Below a fresh folder of root's alone (0700): the working folder.
  const char* below;
};

// Root starts an elevated run in the user's root from a working folder of
// root's alone: its home, which only root may open, or a folder anyone may
// enter below one that only root may (whose files a process working there
// would show through /proc/<pid>/cwd). The run installs, and the user
// reads nothing of that folder through the setup program of the run,
// which is the user's.
TEST_F(InstallFaultsTest, AnElevatedRunFromAWorkingFolderOfRootsAloneInstallsAndShowsTheUserNothingOfIt) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const WorkingFolderCase kCases[] = {
      {"a folder only root may open", ""},
      {"a folder anyone may enter below one only root may", "work"},
  };
  for (const WorkingFolderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    SystemFolder system;
    fs::permissions(system.path(), fs::perms(0700));
    const fs::path working = system.path() / c.below;
    fs::create_directories(working);
    testing_support::WriteHostFile(working / "secret", "root's own\n");
    fs::permissions(working / "secret", fs::perms(0644));
    if (*c.below) fs::permissions(working, fs::perms(0755));
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", GatedClient());
    StartBackend(options);
    ASSERT_EQ(::mkfifo((CurrentRoot() / kSetupGate).c_str(), 0600), 0);
    GiveToUser(CurrentRoot());

    platform::process::SpawnOptions spawn;
    spawn.environment = testing_support::ChildEnvironment();
    spawn.environment->push_back("SUDO_UID=" + std::to_string(kUser));
    spawn.stderr_fd = STDERR_FILENO;
    spawn.working_dir = working;
    const fs::path installer = testing_support::InstallerPath();
    auto run = platform::process::Spawn(installer, {installer.string(), "--mode=2"}, spawn);
    ASSERT_TRUE(run);
    const fs::path calls = CurrentRoot() / "fake_setup_calls.jsonl";
    // The setup program makes the file, then writes its line at once.
    if (WaitFor(*run, [&] { return !JsonLines(calls).empty(); })) {
      const auto setup = JsonLines(calls);
      const std::string pid = setup.front().value("pid", nlohmann::json(0)).dump();
      EXPECT_EQ(WhatTheUserReads("/proc/" + pid + "/cwd/secret"), "");
      EXPECT_TRUE(OpenGate(*run));
    }
    uint32_t code = 0;
    EXPECT_EQ(run->Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
    EXPECT_EQ(code, 0u) << ReadHostFile(CurrentRoot() / kUsersLog);
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// The login user's environment reaches an elevated run (sudo -E) with an
// OpenSSL configuration that names a provider of the user's (the load
// recorder, which records the effective uid it is loaded into): no program
// of ours loads it as root, neither the installer, whose HTTP library
// initialises OpenSSL when the program is loaded, nor teemo-fetch, in a
// root of root's alone as in the user's. The user's own run of each, not
// elevated, does load it (as the user): the configuration and the record
// work, so a provider that is never loaded at all would not pass.
TEST_F(InstallFaultsTest, NoElevatedProgramLoadsTheProviderItsEnvironmentNames) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  SystemFolder system;
  const fs::path records = system.path() / "records";
  fs::create_directories(records);
  fs::permissions(records, fs::perms(01777));
  const fs::path conf = system.path() / "openssl.cnf";
  testing_support::WriteHostFile(conf, std::string("openssl_conf = nuvarel_init\n"
                                                   "[nuvarel_init]\nproviders = nuvarel_providers\n"
                                                   "[nuvarel_providers]\ndefault = nuvarel_default\n"
                                                   "users = nuvarel_users\n"
                                                   "[nuvarel_default]\nactivate = 1\n"
                                                   "[nuvarel_users]\nactivate = 1\nmodule = ") +
                                           NUVAREL_LOAD_RECORDER + "\n");
  fs::permissions(conf, fs::perms(0644));
  const struct {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
  } kPrograms[] = {
      {"the installer", testing_support::InstallerPath(), {"--mode=2"}},
      {"teemo-fetch",
       fs::path(NUVAREL_BIN_DIR) / "teemo-fetch",
       {"--quiet", "http://127.0.0.1:9/none", (CurrentRoot() / "drive_c" / "none").string()}},
  };
  const struct {
    const char* name;
    bool users_root;
    bool elevated;
  } kRuns[] = {
      {"elevated in a root of root's", false, true},
      {"elevated in the user's root", true, true},
      {"the user's own run", true, false},
  };
  for (const auto& r : kRuns) {
    if (r.users_root) GiveToUser(CurrentRoot());
    for (const auto& p : kPrograms) {
      SCOPED_TRACE(std::string(p.name) + ", " + r.name);
      const fs::path record = records / (std::string(p.name) + ", " + r.name);
      std::string err;
      std::vector<std::string> args = p.args;
      fs::path program = p.program;
      std::vector<std::string> env = {"OPENSSL_CONF=" + conf.string(), "NUVAREL_TEST_LOAD_RECORD=" + record.string(),
                                      "NUVAREL_DEPLOYMENT=" + (system.path() / "none.json").string()};
      if (!r.elevated) {
        // The user's process from its start: no sudo, no root's uid.
        args.insert(args.begin(), {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                   "--clear-groups", "--", program.string()});
        program = "/usr/bin/setpriv";
        env.push_back("SUDO_UID");
      }
      // Without a deployment file the installer ends at its start.
      RunElevated(args, &err, env, program);
      const std::string loaded = fs::exists(record) ? ReadHostFile(record) : "";
      EXPECT_EQ(loaded.find(" uid 0\n"), std::string::npos) << loaded << err;
      if (!r.elevated) {
        EXPECT_NE(loaded.find(" uid " + std::to_string(kUser) + "\n"), std::string::npos) << loaded << err;
      }
    }
  }
}

// The entries of a process's environment as the kernel shows them
// (/proc/<pid>/environ): what is blanked there shows as nothing.
std::vector<std::string> EnvironOf(pid_t pid) {
  const std::string text = ReadHostFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    if (end > at) entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

struct GivenVariable {
  std::string entry;  // NAME=value given by the login user's environment
  bool run_keeps;     // in the run's own environment
  bool setup_gets;    // in the setup program's, which the run starts
};

// A run as root serving the login user (sudo -E), in a root of root's: the
// run keeps only the variables of its allow list, as the kernel shows its
// environment (so no library reads another one, before main or after),
// and the setup program it starts gets only what a setup program needs.
TEST_F(InstallFaultsTest, ARunAsRootServingAUserKeepsOnlyTheVariablesItNames) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  SystemFolder system;
  fs::create_directories(system.path() / "run");
  fs::create_directories(system.path() / "data");
  const GivenVariable kGiven[] = {
      {"SSLKEYLOGFILE=" + (system.path() / "keys").string(), false, false},
      {"TZ=:/etc/localtime", false, false},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus", false, false},
      // Folders of root's alone, as root's own session may name them.
      {"XDG_RUNTIME_DIR=" + (system.path() / "run").string(), false, false},
      {"XDG_DATA_HOME=" + (system.path() / "data").string(), false, false},
      {"LC_MESSAGES=" + (system.path() / "locale").string(), false, false},
      {"NUVAREL_UNHEARD_OF_SETTING_=1", true, true},
      {"SOME_SETTING=1", false, false},
      {"HOME=/nonexistent/home", false, false},
      {"PATH=" + (system.path() / "lib").string() + ":/usr/bin:/bin", false, false},
      {"USER=nobody", false, false},
      {"LANG=C.UTF-8", true, true},
      {"TERM=dumb", true, false},
      {"DISPLAY=:99", true, true},
      {"XAUTHORITY=" + (system.path() / "authority").string(), true, true},
      {"SUDO_UID=" + std::to_string(kUser), true, true},
  };
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", GatedClient());
  StartBackend(options);
  ASSERT_EQ(::mkfifo((CurrentRoot() / kSetupGate).c_str(), 0600), 0);
  std::vector<std::string> env;
  for (const GivenVariable& g : kGiven) env.push_back(g.entry);
  auto run = SpawnElevated({"--mode=2"}, env);
  ASSERT_TRUE(run);
  const fs::path calls = CurrentRoot() / "fake_setup_calls.jsonl";
  if (WaitFor(*run, [&] { return !JsonLines(calls).empty(); })) {
    const std::vector<std::string> runs = EnvironOf(static_cast<pid_t>(run->pid()));
    const std::vector<std::string> setups =
        EnvironOf(JsonLines(calls).front().value("pid", nlohmann::json(0)).get<pid_t>());
    ASSERT_FALSE(runs.empty());
    ASSERT_FALSE(setups.empty());
    const auto has = [](const std::vector<std::string>& entries, const std::string& entry) {
      return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    for (const GivenVariable& g : kGiven) {
      SCOPED_TRACE(g.entry);
      EXPECT_EQ(has(runs, g.entry), g.run_keeps);
      EXPECT_EQ(has(setups, g.entry), g.setup_gets);
    }
    EXPECT_TRUE(OpenGate(*run));
  } else {
    ADD_FAILURE() << "the setup program did not start";
  }
  uint32_t code = 0;
  EXPECT_EQ(run->Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u) << Log();
  platform::registry::CloseHives();
}

struct NamedPlaceCase {
  const char* name;
  std::vector<std::string> env;  // relative to the system's folder after '@'
  bool fetch;                    // teemo-fetch runs too
};

// A run as root serving the login user (sudo -E), in a root of root's,
// given places by the user's environment: libcurl's TLS secrets
// (SSLKEYLOGFILE) of a whole install over HTTPS and of teemo-fetch's HTTPS
// download would be appended to the user's file, or made where the user's
// link leads; the reporting SDK's store, settings, machine id and session
// lock would be made in the base folders named, folders of root's. Nothing
// there is made, written or changed.
TEST_F(InstallFaultsTest, ARunAsRootServingAUserWritesNothingWhereItsEnvironmentNames) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const NamedPlaceCase kCases[] = {
      {"the user's key log file", {"SSLKEYLOGFILE=@users/keys.log"}, true},
      {"the user's link to a missing file of root's", {"SSLKEYLOGFILE=@users/link"}, true},
      {"base folders of root's",
       {"XDG_DATA_HOME=@data", "XDG_CONFIG_HOME=@config", "XDG_CACHE_HOME=@cache", "XDG_RUNTIME_DIR=@run"},
       false},
  };
  for (const NamedPlaceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    SystemFolder system;
    const fs::path users = system.path() / "users";
    for (const char* folder : {"users", "data", "config", "cache", "run"})
      fs::create_directories(system.path() / folder);
    ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
    testing_support::WriteHostFile(users / "keys.log", "");
    ASSERT_EQ(::chown((users / "keys.log").c_str(), kUser, kUser), 0);
    fs::create_symlink(system.path() / "lib" / "made.log", users / "link");
    ASSERT_EQ(::lchown((users / "link").c_str(), kUser, kUser), 0);
    std::vector<std::string> env;
    for (const std::string& e : c.env) {
      const size_t at = e.find('@');
      env.push_back(e.substr(0, at) + (system.path() / e.substr(at + 1)).string());
    }
    StartBackend();
    const auto before = Snapshot(system.path());
    std::string err;
    EXPECT_EQ(RunElevated({"--mode=2"}, &err, env), 0) << err << Log();
    if (c.fetch) {
      const std::string url = backend_->client_update()["components"][0]["url"].get<std::string>();
      EXPECT_EQ(RunElevated({"--quiet", "--ca-bundle", (CurrentRoot() / "backend" / "ca_bundle.pem").string(), url,
                             (CurrentRoot() / "fetched.7z").string()},
                            &err, env, fs::path(NUVAREL_BIN_DIR) / "teemo-fetch"),
                0)
          << err;
      EXPECT_TRUE(fs::exists(CurrentRoot() / "fetched.7z"));
    }
    EXPECT_EQ(Snapshot(system.path()), before);
    platform::registry::CloseHives();
    backend_.reset();
  }
}

struct SharedRootCase {
  const char* name;
  gid_t group;
  mode_t mode;
  const char* said;  // after "the root <root> cannot be used by an elevated run: "
  // A group an ACL entry lets write the root, when set.
  std::optional<gid_t> acl_group = std::nullopt;
};

// A root of root's that others may change as well (everyone, or a group
// several users share, by the mode or by an ACL entry of a root whose mode
// alone lets nobody else write it), where one of them planted a link at the
// registry folder to a folder of the system: the elevated run ends at its
// start with one line naming the folder and exit code 111, and nothing is
// created through the link.
TEST_F(InstallFaultsTest, ARootSeveralUsersMayChangeEndsAnElevatedRunAtOnce) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  std::vector<SharedRootCase> cases = {{"everyone may write it", 0, 0777, "everyone may change the folder "}};
  if (const auto shared = testing_support::SharedGroup()) {
    cases.push_back({"a shared group may write it", *shared, 0775, "the group "});
    cases.push_back({"an ACL entry lets a shared group write it", 0, 0755, "the group ", *shared});
  }
  for (const SharedRootCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    SystemFolder system;
    StartBackend();
    ASSERT_EQ(::chown(root.path().c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), c.mode), 0);
    if (c.acl_group) {
      ASSERT_TRUE(testing_support::SetAcl(root.path(), "system.posix_acl_access",
                                          testing_support::AclWith(testing_support::kAclGroup, *c.acl_group, 7, 7)));
    }
    ASSERT_NO_FATAL_FAILURE(Plant(root.path(), root.path() / "registry", system.path()));
    const auto before = Snapshot(system.path());
    std::string err;
    EXPECT_EQ(RunElevated({"--mode=2"}, &err), 111) << err;
    EXPECT_TRUE(err.starts_with("NuvarelInstaller: the root " + root.path().string() +
                                " cannot be used by an elevated run: " + c.said))
        << err;
    EXPECT_NE(err.find(root.path().string() + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(Snapshot(system.path()), before);
    backend_.reset();
  }
}

// What a program of the login user finds of a run that keeps root: "" when
// it sees the installer's IPC marker held and reaches the installer's
// receiver with a message, else what it did not.
std::string WhatTheUsersProgramFinds() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
    ::prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self/fd usable after the switch
    if (platform::kernel::IsNamedMutexHeld("Global\\nuvarel_ipc_inited_Installer") != true) ::_exit(2);
    platform::ipc::Channel channel("Installer", true);
    ::_exit(channel.Connect(platform::ipc::Channel::Mode::kSender) && channel.Send("{}") ? 0 : 3);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "(the test could not fork)";
  if (!WIFEXITED(status)) return "the user's program did not end";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "";
    case 1:
      return "the test could not become the user";
    case 2:
      return "the installer's marker is not seen held";
    default:
      return "the installer's receiver is not reached";
  }
}

// A program of the login user listening in its own Local namespace as a
// client whose marker a sender looks at first (10001), and a program of
// root's, started as sudo starts it, sending it a message there: "" when
// the message arrives, else what went wrong.
std::string WhatTheUsersListenerHears() {
  const fs::path peer = fs::path(NUVAREL_BIN_DIR) / "ipc_peer";
  const std::string user = std::to_string(kUser);
  auto listener = testing_support::StartTestChild({"--reuid=" + user, "--regid=" + user, "--clear-groups",
                                                   peer.string(), "listen", "10001", "--stay", "--handle", "5"},
                                                  "/usr/bin/setpriv");
  if (!listener) return "the user's listener did not start";
  if (listener->ReadLine() != "ready") return "the user's listener is not ready";
  std::string err;
  const int sent = testing_support::RunToEndReadingStderr(
      [&](int stderr_fd) {
        return testing_support::StartAsSudoDoes(
            kUser, peer, {"send", "20001", "10001", "5", R"({"n":1})", "--global", "false"}, {}, stderr_fd);
      },
      &err);
  if (sent != 0) return "root's message was not taken (" + std::to_string(sent) + "): " + err;
  const std::optional<std::string> heard = listener->ReadLine();
  if (!heard || !Has(*heard, "\"msg_id\":5")) return "the user's listener heard nothing";
  return "";
}

// A root only root may change (root's, as a `sudo NuvarelInstaller` with a
// root that root made), new or one whose kernel and IPC folders an earlier
// run handed to the login user, who left hard links to a file of the
// system's at the names of the installer's lock files there: three
// elevated runs and then root's own run all complete and start the client;
// while the first waits for its setup program, a program of its login user
// sees the installer's marker and reaches its receiver, and after them a
// program of the user listens in the user's Local namespace and root's
// message reaches it. The kernel and IPC
// folders are root's (no run becomes the user, none ends for want of its
// registry), an older root's with one line each in the first run's log, and
// nothing of the system's file changes.
TEST_F(InstallFaultsTest, ARootOnlyRootMayChangeServesEveryElevatedRunAndRootsOwn) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  auto entries = GatedClient();
  for (auto& entry : entries) {
    if (!entry.name.ends_with("/NuvarelStore.exe")) continue;
    // The client the run starts at its end: the fake one, which records it.
    entry.data = "#!/bin/sh\nexec '" + testing_support::FakeClientPath().string() + "' \"$@\"\n";
    entry.mode = 0755;
  }
  const std::vector<std::string> kHanded = {"kernel", "kernel/Global", "ipc", "ipc/Global", "ipc/Global/Installer"};
  for (const bool handed_before : {false, true}) {
    SCOPED_TRACE(handed_before ? "an older root whose folders were handed over" : "a new root");
    ScopedRoot root;
    SystemFolder system;
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", entries);
    StartBackend(options);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the user's programs may look in
    ASSERT_EQ(::mkfifo((root.path() / kSetupGate).c_str(), 0600), 0);
    if (handed_before) {
      for (const std::string& folder : kHanded) {
        fs::create_directories(root.path() / folder);
        ASSERT_EQ(::chown((root.path() / folder).c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod((root.path() / folder).c_str(), 0700), 0);
      }
      for (const char* lock : {"kernel/Global/nuvarel_ipc_inited_Installer.lock", "ipc/Global/Installer/.lock"}) {
        ASSERT_EQ(::link(system.file().c_str(), (root.path() / lock).c_str()), 0) << lock;
      }
    }
    // The system's file as it is: the link count (and so the change time)
    // may fall as the run removes the user's names in its folders.
    const auto kept = [&] {
      struct stat st {};
      ::lstat(system.file().c_str(), &st);
      return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
             ReadHostFile(system.file());
    };
    const std::string before = kept();
    for (size_t i = 0; i < 4; ++i) {
      const bool sudo = i < 3;
      SCOPED_TRACE(sudo ? "elevated run " + std::to_string(i + 1) : std::string("root's own run"));
      std::string err_file = "/tmp/nuvarel-stderr-XXXXXX";
      const int fd = ::mkstemp(err_file.data());
      ASSERT_GE(fd, 0);
      auto run =
          SpawnElevated({"--mode=2"}, sudo ? std::vector<std::string>{} : std::vector<std::string>{"SUDO_UID"}, fd);
      ::close(fd);
      ASSERT_TRUE(run);
      // The first run installs: its setup program waits at the gate, while
      // the installer's marker is held (once its receiver listens). The
      // later ones find the client installed and start it.
      if (i == 0) {
        EXPECT_TRUE(WaitFor(*run, [] {
          return platform::kernel::IsNamedMutexHeld("Global\\nuvarel_ipc_inited_Installer") == true &&
                 fs::exists(CurrentRoot() / "fake_setup_calls.jsonl");
        }));
        EXPECT_EQ(WhatTheUsersProgramFinds(), "");
        EXPECT_TRUE(OpenGate(*run));
      }
      uint32_t code = 0;
      EXPECT_EQ(run->Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
      const std::string err = ReadHostFile(err_file);
      ::unlink(err_file.c_str());
      const std::string log = ReadHostFile(root.path() / kUsersLog);
      EXPECT_EQ(code, 0u) << err << log;
      EXPECT_EQ(testing_support::WaitForFakeClientStarts(i + 1).size(), i + 1) << "the client was not started";
      if (i == 0) {
        size_t taken_back = 0;
        for (size_t at = log.find("it is root's again"); at != std::string::npos;
             at = log.find("it is root's again", at + 1)) {
          ++taken_back;
        }
        EXPECT_EQ(taken_back, handed_before ? kHanded.size() : 0u) << log;
      }
    }
    for (const std::string& folder : kHanded) {
      struct stat st {};
      // The channel's folder goes with its last receiver.
      if (::lstat((root.path() / folder).c_str(), &st) != 0 && folder.ends_with("Installer")) continue;
      EXPECT_EQ(st.st_uid, 0u) << folder;
      EXPECT_EQ(st.st_mode & 022, 0u) << folder;
    }
    EXPECT_EQ(kept(), before);
    // The login user's own programs use the root root keeps: one listens in
    // the user's Local namespace, and root's message reaches it.
    EXPECT_EQ(WhatTheUsersListenerHears(), "");
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// The client's archive whose client, started at the run's end, is the fake
// one, which records its start.
std::vector<testing_support::ArchiveEntry> RecordedClient() {
  auto entries = ClientEntries();
  for (auto& entry : entries) {
    if (!entry.name.ends_with("/NuvarelStore.exe")) continue;
    entry.data = "#!/bin/sh\nexec '" + testing_support::FakeClientPath().string() + "' \"$@\"\n";
    entry.mode = 0755;
  }
  return entries;
}

// Takes the lock of the channel folder `folder` as another program holds it
// (an open file description of its own, the descriptor given back), the
// file owned by `owner`.
int HoldChannelLock(const fs::path& folder, uid_t owner) {
  const int fd = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << folder;
  EXPECT_EQ(::fchown(fd, owner, owner), 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

// Whether the run ends within a bound far beyond what it takes; when it
// does not, the lock `held` is let go so that it can, and the test fails
// rather than hangs.
bool EndsWhileHeld(platform::process::Process& run, int held, uint32_t* code) {
  const bool ended = run.Wait(std::chrono::minutes(1), code) == platform::process::WaitResult::kExited;
  ::close(held);
  if (!ended) run.Wait(std::chrono::minutes(3), code);
  return ended;
}

// An older root whose IPC folders an earlier run handed to the login user,
// who holds the installer channel's lock file and left a socket listening in
// the folder of the channel to which the run tells its install's state. The
// elevated run takes the folders back and removes the user's lock and socket
// unfollowed: it waits on nothing of the user's, ends 0 and starts the
// client, and none of its messages reaches the user's socket.
TEST_F(InstallFaultsTest, AnOlderRootsChannelLockAndSocketOfTheUserHoldAndHearNoElevatedRun) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", RecordedClient());
  StartBackend(options);
  const fs::path root = CurrentRoot();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const char* folder : {"ipc", "ipc/Global", "ipc/Global/Installer", "ipc/Global/VuzizEri"}) {
    fs::create_directories(root / folder);
    ASSERT_EQ(::chown((root / folder).c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((root / folder).c_str(), 0700), 0);
  }
  const int held = HoldChannelLock(root / "ipc/Global/Installer", kUser);
  const fs::path socket_path = root / "ipc/Global/VuzizEri/slot-00";
  const int users = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(users, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(users, 64), 0);
  ASSERT_EQ(::lchown(socket_path.c_str(), kUser, kUser), 0);

  auto run = SpawnElevated({"--mode=2"});
  ASSERT_TRUE(run);
  uint32_t code = 0;
  EXPECT_TRUE(EndsWhileHeld(*run, held, &code)) << "the run waited on the user's lock";
  EXPECT_EQ(code, 0u) << ReadHostFile(root / kUsersLog);
  EXPECT_EQ(testing_support::WaitForFakeClientStarts(1).size(), 1u) << "the client was not started";
  int heard = 0;
  for (int c; (c = ::accept4(users, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++heard) ::close(c);
  ::close(users);
  EXPECT_EQ(heard, 0) << "messages of the elevated run reached the user's socket";
  platform::registry::CloseHives();
  backend_.reset();
}

// A run of root's holds a lock of root's alone that an elevated run takes
// at its start (the installer channel's, the firewall store's) while the
// elevated run starts: the run names the held lock file once after about a
// second, and a stop signal during the wait ends it with the stop's code
// while the lock is still held.
TEST_F(InstallFaultsTest, AStopEndsAnElevatedRunWaitingOnAHeldLockOfRoots) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* folder;     // below the root, root's alone
    const char* lock_name;  // in it
    const char* named;      // the line naming it, after the root's path
  } kCases[] = {
      {"the installer channel's lock", "ipc/Global/Installer", ".lock",
       "/ipc/Global/Installer/.lock is held by another program; waiting up to 10 s"},
      {"the firewall store's lock", "firewall", "rules.lock",
       "/firewall/rules.lock is held by another program; waiting up to 10 s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot scoped;
    StartBackend();
    const fs::path root = scoped.path();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const fs::path folder = root / c.folder;
    fs::create_directories(folder);
    for (fs::path f = folder; f != root; f = f.parent_path()) ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
    const int held = ::open((folder / c.lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::fchmod(held, 0600), 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    std::string err_file = "/tmp/nuvarel-stderr-XXXXXX";
    const int fd = ::mkstemp(err_file.data());
    ASSERT_GE(fd, 0);
    auto run = SpawnElevated({"--mode=2"}, {}, fd);
    ::close(fd);
    ASSERT_TRUE(run);
    EXPECT_TRUE(WaitFor(*run, [&] { return Has(ReadHostFile(err_file), c.named); })) << ReadHostFile(err_file);
    ASSERT_EQ(::kill(static_cast<pid_t>(run->pid()), SIGTERM), 0);
    uint32_t code = 0;
    EXPECT_TRUE(EndsWhileHeld(*run, held, &code)) << "the stop did not end the wait";
    const std::string err = ReadHostFile(err_file);
    ::unlink(err_file.c_str());
    EXPECT_EQ(code, 102u) << err;
    EXPECT_EQ(Occurrences(err, c.named), 1u) << err;
    EXPECT_TRUE(Has(ReadHostFile(root / kUsersLog), c.named));
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// A folder a user may change, made for a case: outside the root (below
// /tmp) or in it, holding the user's own copy of the client's archive.
struct OthersFolderCase {
  const char* name;
  // Makes the folder in `root` or in the fresh folder `outside` (root's,
  // 0755), with `archive` copied into it as the user's file; returns the
  // name the run is given.
  std::function<fs::path(const fs::path& root, const fs::path& outside, const fs::path& archive)> make;
};

// The user's copy of `archive` in `folder`, which is made the user's when
// `users` is set, else given `mode`.
fs::path UsersCopy(const fs::path& folder, const fs::path& archive, bool users, unsigned mode = 0755) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(mode));
  if (users) {
    EXPECT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  }
  fs::copy_file(archive, folder / "client.7z");
  EXPECT_EQ(::chown((folder / "client.7z").c_str(), kUser, kUser), 0);
  return folder;
}

// Root's runs in a root only root may change, with --download-directory and
// --install-directory naming a folder a user may change: one anyone may
// write (sticky or not), a link (root's) to a folder of the user's, and
// drive_c/Users/Public made writable by everyone as on Windows, each
// holding the user's copy of the right archive. The run uses its default
// folders instead, with one line for each option naming the folder and who
// may change it: it downloads the archive and installs it where only root
// may change it, and never opens the user's copy; nothing in the user's
// folder changes.
TEST_F(InstallFaultsTest, ARunAsRootUsesNoFolderAnotherUserMayChangeForItsArchiveOrItsInstall) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const OthersFolderCase kCases[] = {
      {"a folder anyone may write",
       [](const fs::path&, const fs::path& outside, const fs::path& archive) {
         return UsersCopy(outside / "public", archive, false, 0777);
       }},
      {"a sticky folder anyone may write",
       [](const fs::path&, const fs::path& outside, const fs::path& archive) {
         return UsersCopy(outside / "public", archive, false, 01777);
       }},
      {"root's link to a folder of the user's",
       [](const fs::path& root, const fs::path& outside, const fs::path& archive) {
         UsersCopy(outside / "users", archive, true);
         fs::create_directories(root / "drive_c" / "Links");
         fs::create_directory_symlink(outside / "users", root / "drive_c" / "Links" / "Downloads");
         return root / "drive_c" / "Links" / "Downloads";
       }},
      {"drive_c/Users/Public, which everyone may write",
       [](const fs::path& root, const fs::path&, const fs::path& archive) {
         fs::create_directories(root / "drive_c" / "Users" / "Public");
         fs::permissions(root / "drive_c" / "Users" / "Public", fs::perms(0777));
         return UsersCopy(root / "drive_c" / "Users" / "Public" / "Downloads", archive, true);
       }},
  };
  for (const OthersFolderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    SystemFolder outside;
    fake_backend::Options options;
    const fs::path archive = OwnArchive("client", ClientEntries());
    options.archives["client"] = archive;
    StartBackend(options);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const fs::path folder = c.make(root.path(), outside.path(), archive);
    const fs::path users_archive = folder / "client.7z";
    ASSERT_TRUE(fs::is_regular_file(users_archive));
    const auto before = Snapshot(folder);
    // Every open of the user's copy from now on shows here.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, users_archive.c_str(), IN_OPEN | IN_ACCESS), 0);
    const std::string named = base::WideToUtf8(platform::fs::ToWindowsPath(folder));

    std::string err;
    const int code = RunElevated({"--mode=2", "--download-directory=" + named, "--install-directory=" + named}, &err);
    const std::string log = ReadHostFile(root.path() / kUsersLog);
    EXPECT_EQ(code, 0) << err << log;
    EXPECT_FALSE(ArchiveGets().empty()) << "the user's copy was taken for the archive";
    EXPECT_TRUE(fs::is_regular_file(root.path() / "drive_c/Program Files/Corvane/NuvarelData/Component/client.7z"));
    EXPECT_FALSE(Tree(InstallFolder()).empty()) << log;
    size_t lines = 0;
    for (size_t at = log.find("does not use " + named + ","); at != std::string::npos;
         at = log.find("does not use " + named + ",", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
    alignas(inotify_event) char events[4096];
    EXPECT_LE(::read(watch, events, sizeof events), 0) << "the user's copy was opened";
    ::close(watch);
    // Read after the watch is gone: the snapshot opens the copy itself.
    EXPECT_EQ(Snapshot(folder), before);
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// The lock files below `folder` (kernel/Global, the registry folder).
std::vector<fs::path> LockFiles(const fs::path& folder) {
  std::vector<fs::path> locks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".lock") locks.push_back(entry.path());
  }
  return locks;
}

// A root only root may change, new or one an older run left with lock files
// the login user may open (the installer's lock file in a kernel/Global
// handed to the user, a hive lock and the firewall store's lock of root's
// that others may read), which the user holds: root's runs neither wait for the user nor are
// turned away. A sudo run, its rerun and root's own run each end 0 and
// start the client, no run says a lock is held or another installer runs,
// and of the lock files of Global, the hive locks and the firewall store's
// lock that the runs made, the user, trying each, holds none.
TEST_F(InstallFaultsTest, TheLoginUserHoldsNoLockThatRootsRunsTake) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  auto entries = ClientEntries();
  for (auto& entry : entries) {
    if (!entry.name.ends_with("/NuvarelStore.exe")) continue;
    // The client the run starts at its end: the fake one, which records it.
    entry.data = "#!/bin/sh\nexec '" + testing_support::FakeClientPath().string() + "' \"$@\"\n";
    entry.mode = 0755;
  }
  for (const bool older_root : {false, true}) {
    SCOPED_TRACE(older_root ? "an older root's lock files, held by the user" : "a new root");
    ScopedRoot root;
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", entries);
    StartBackend(options);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the user's programs may look in
    const fs::path global = root.path() / "kernel" / "Global";
    const fs::path registry = platform::registry::HiveFile(platform::registry::Root::kLocalMachine).parent_path();
    const fs::path firewall = root.path() / "firewall";
    std::optional<testing_support::UserHolds> users_hold;
    if (older_root) {
      fs::create_directories(global);
      fs::create_directories(registry);
      for (const fs::path& folder : {global.parent_path(), global}) {
        ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      }
      const fs::path installers = global / "NuvarelInstaller.exe.lock";
      const fs::path hives = registry / "HKLM.db.lock";
      const fs::path firewall_store = firewall / "rules.lock";
      testing_support::WriteHostFile(installers, "");
      ASSERT_EQ(::chown(installers.c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chmod(installers.c_str(), 0600), 0);
      testing_support::WriteHostFile(hives, "");
      ASSERT_EQ(::chmod(hives.c_str(), 0644), 0);
      // The firewall store of an older root: root's folder, its lock 0644.
      fs::create_directories(firewall);
      ASSERT_EQ(::chmod(firewall.c_str(), 0755), 0);
      testing_support::WriteHostFile(firewall_store, "");
      ASSERT_EQ(::chmod(firewall_store.c_str(), 0644), 0);
      users_hold.emplace(kUser, std::vector{installers, hives, firewall_store});
      ASSERT_TRUE(users_hold->ok());
      ASSERT_EQ(users_hold->held().size(), 3u);
    }
    for (size_t i = 0; i < 3; ++i) {
      const bool sudo = i < 2;
      SCOPED_TRACE(sudo ? "elevated run " + std::to_string(i + 1) : std::string("root's own run"));
      std::string err;
      const int code =
          RunElevated({"--mode=2"}, &err, sudo ? std::vector<std::string>{} : std::vector<std::string>{"SUDO_UID"});
      const std::string log = ReadHostFile(root.path() / kUsersLog);
      EXPECT_EQ(code, 0) << err << log;
      EXPECT_EQ(testing_support::WaitForFakeClientStarts(i + 1).size(), i + 1) << "the client was not started";
      for (const char* said : {"is held by another program", "another installer holds"}) {
        EXPECT_FALSE(Has(err, said)) << err;
        EXPECT_FALSE(Has(log, said)) << log;
      }
      if (i == 0) {
        // What the first run made (or made afresh), the user tries to hold
        // while the later runs take it.
        std::vector<fs::path> locks = LockFiles(global);
        for (const fs::path& lock : LockFiles(registry)) locks.push_back(lock);
        for (const fs::path& lock : LockFiles(firewall)) locks.push_back(lock);
        ASSERT_FALSE(locks.empty());
        users_hold.reset();
        users_hold.emplace(kUser, locks);
        ASSERT_TRUE(users_hold->ok());
        EXPECT_TRUE(users_hold->held().empty()) << users_hold->held().front();
      }
    }
    users_hold.reset();
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// A process of `user` that, until it goes, keeps trying to open `file` and
// to hold a read lock on its bytes 120 to 128 (a log index's write lock,
// its checkpoint, recovery and reader locks and the byte that says it is in
// use), as any local user may try on a file it can open.
class UserLocksWhenItCan {
 public:
  UserLocksWhenItCan(uid_t user, const fs::path& file) {
    const std::string name = file.string();
    int told[2];
    int release[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(release[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
        ::_exit(1);
      }
      bool held = false;
      for (;;) {
        if (!held) {
          const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          struct flock lock {};
          lock.l_type = F_RDLCK;
          lock.l_whence = SEEK_SET;
          lock.l_start = 120;
          lock.l_len = 9;
          if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            held = true;
            const char one = '1';
            if (::write(told[1], &one, 1) != 1) ::_exit(2);
          } else if (fd >= 0) {
            ::close(fd);
          }
        }
        // Until the test lets it go (its end of the pipe closed).
        pollfd gone{release[0], POLLIN, 0};
        if (::poll(&gone, 1, 1) != 0) break;
      }
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(release[0]);
    told_fd_ = told[0];
    release_fd_ = release[1];
  }
  ~UserLocksWhenItCan() { Release(); }
  UserLocksWhenItCan(const UserLocksWhenItCan&) = delete;
  UserLocksWhenItCan& operator=(const UserLocksWhenItCan&) = delete;

  bool started() const { return pid_ > 0; }
  // Lets the process go; whether it ever held the locks.
  bool Release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    char one = 0;
    if (told_fd_ >= 0 && ::read(told_fd_, &one, 1) == 1) held_ = true;
    if (told_fd_ >= 0) ::close(told_fd_);
    told_fd_ = -1;
    return held_;
  }

 private:
  pid_t pid_ = -1;
  int told_fd_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

// Another user who keeps trying, through a whole install as root, to hold
// read locks on the log index of root's machine hive never gets one: the
// index is root's alone. The run ends 0 with every value of the
// registration stored, and the engine counts as installed.
TEST_F(InstallFaultsTest, AnotherUserHoldsNoLockOfRootsHiveThroughAnInstall) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  ScopedRoot root;
  fake_backend::Options options;
  options.archives["client"] = OwnArchive("client", ClientEntries());
  StartBackend(options);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the user's programs may look in
  const fs::path machine = platform::registry::HiveFile(platform::registry::Root::kLocalMachine);
  UserLocksWhenItCan user(kUser, machine.string() + "-shm");
  ASSERT_TRUE(user.started());
  std::string err;
  const int code = RunElevated({"--mode=2"}, &err);
  const std::string log = ReadHostFile(root.path() / kUsersLog);
  EXPECT_FALSE(user.Release()) << "the user held a lock of root's hive";
  EXPECT_EQ(code, 0) << err << log;
  const std::u16string uninstall(base::kUninstallKeyPrefix);
  EXPECT_TRUE(!base::RegReadString(HKEY_LOCAL_MACHINE, uninstall + u"Nuvarel", u"DisplayName", u"").empty() ||
              !base::RegReadString(HKEY_LOCAL_MACHINE, uninstall + u"Nuvarel-ms", u"DisplayName", u"").empty());
  EXPECT_FALSE(base::RegReadString(HKEY_CLASSES_ROOT, u"Nuvarel", u"URL Protocol", u"").empty());
  EXPECT_NE(base::RegReadQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Nuvarel", u"OemCounter", 0), 0u);
  EXPECT_FALSE(base::RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Nuvarel", u"Version", u"").empty());
  platform::registry::CloseHives();
  backend_.reset();
}

// The display of the user's session names a program as its accessibility
// bus (the AT_SPI_BUS property of its root window): the window of an
// elevated run in the user's root, whose toolkit loads the accessibility
// bridge, starts it as the user wholly.
TEST_F(InstallFaultsTest, TheDisplaysAccessibilityBusStartsAsTheUser) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  testing_support::ScopedXvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();
  testing_support::RanAsRecords records;
  const fs::path bus = records.SystemProgram("bus");
  ASSERT_EQ(testing_support::RunXTool(
                "xprop", {"-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", "unixexec:path=" + bus.string()}),
            0);
  GiveToUser(CurrentRoot());
  // A window run that asks nothing of the web: the toolkit starts at once.
  auto run = SpawnElevated({"--mode=1", "--install-action=3", "--disable-self-update=1"}, {"NO_AT_BRIDGE"});
  ASSERT_TRUE(run);
  EXPECT_TRUE(testing_support::RanWhollyAs(records.Wait("bus"), kUser, kUser));
  run->Kill();
  run->Wait(std::chrono::minutes(1));
}

struct BelowProgramDataCase {
  const char* name;
  // Makes the folders and the link below a root of root's; `system` is the
  // folder of the system's the link leads to.
  std::function<void(const fs::path& root, const fs::path& system)> make;
  int exit_code;     // of the first run and of the rerun
  const char* said;  // a part of the line that names the entry
  bool said_alone;   // as the one line of its standard error, else in its log
};

// A root of root's whose ProgramData or Users/Public holds a link to a
// folder of the system's that the login user may not write (as /root): a
// sudo run and its rerun make nothing where the link leads. ProgramData,
// where the run writes (the common Start Menu, the record of a setup
// program), decides whose root it is: the user's ProgramData makes the run
// the user's, which may not use root's registry folder and ends with that
// line; root's own link there is not followed, and the run installs without
// the Start Menu link, naming the link in its log. Users/Public, which the
// run only lays out, is no folder of root's alone to walk into: named in
// the log, Public/Desktop not made, the run installs.
TEST_F(InstallFaultsTest, ARunAsRootMakesNothingWhereALinkBelowProgramDataOrUsersPublicLeads) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  const BelowProgramDataCase kCases[] = {
      {"ProgramData of the user's, its Microsoft a link",
       [](const fs::path& root, const fs::path& system) {
         fs::create_directories(root / "drive_c/ProgramData");
         ASSERT_EQ(::chown((root / "drive_c/ProgramData").c_str(), kUser, kUser), 0);
         Plant(root, root / "drive_c/ProgramData/Microsoft", system);
       },
       111, "NuvarelInstaller: the registry folder ", true},
      {"root's own link at ProgramData's Microsoft",
       [](const fs::path& root, const fs::path& system) {
         fs::create_directories(root / "drive_c/ProgramData");
         fs::create_directory_symlink(system, root / "drive_c/ProgramData/Microsoft");
       },
       0, "drive_c/ProgramData/Microsoft is a link to ", false},
      {"Users/Public of the user's, its Desktop a link",
       [](const fs::path& root, const fs::path& system) {
         fs::create_directories(root / "drive_c/Users/Public");
         ASSERT_EQ(::chown((root / "drive_c/Users/Public").c_str(), kUser, kUser), 0);
         Plant(root, root / "drive_c/Users/Public/Desktop", system / "Desktop");
       },
       0, "drive_c/Users/Public: user nobody (65534) may change it", false},
  };
  for (const BelowProgramDataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    SystemFolder system;
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", ClientEntries());
    StartBackend(options);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(c.make(root.path(), system.path()));
    const auto before = Snapshot(system.path());
    for (const bool rerun : {false, true}) {
      SCOPED_TRACE(rerun ? "rerun" : "first run");
      std::string err;
      const int code = RunElevated({"--mode=2"}, &err);
      const std::string log = ReadHostFile(root.path() / kUsersLog);
      EXPECT_EQ(code, c.exit_code) << err << log;
      if (c.said_alone) {
        EXPECT_TRUE(err.starts_with(c.said)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      } else {
        EXPECT_TRUE(Has(log, (root.path() / c.said).string())) << log;
      }
      EXPECT_EQ(Snapshot(system.path()), before) << "made where a link leads";
    }
    if (c.exit_code == 0) {
      EXPECT_FALSE(Tree(InstallFolder()).empty());
    }
    platform::registry::CloseHives();
    backend_.reset();
  }
}

// A run as root with umask 000 (`su -c`, a root shell; sudo sets 022) lays
// a new root out with the modes it sets, not everyone's: the sudo run of a
// login user and root's own run each install and rerun, and no folder of
// the root is group- or other-writable afterwards.
TEST_F(InstallFaultsTest, ARootMadeUnderUmask000InstallsAndReruns) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  for (const bool sudo : {true, false}) {
    SCOPED_TRACE(sudo ? "a sudo run" : "root's own run");
    ScopedRoot root;
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", ClientEntries());
    StartBackend(options);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const mode_t umask = ::umask(0);
    for (const bool rerun : {false, true}) {
      SCOPED_TRACE(rerun ? "rerun" : "first run");
      std::string err;
      const int code =
          RunElevated({"--mode=2"}, &err, sudo ? std::vector<std::string>{} : std::vector<std::string>{"SUDO_UID"});
      EXPECT_EQ(code, 0) << err;
    }
    ::umask(umask);
    EXPECT_FALSE(Tree(InstallFolder()).empty());
    std::vector<std::string> wide;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022)) {
        wide.push_back(it->path().string());
      }
    }
    EXPECT_TRUE(wide.empty()) << "group- or other-writable: " << ::testing::PrintToString(wide);
    platform::registry::CloseHives();
    backend_.reset();
  }
}

}  // namespace
}  // namespace install_faults
