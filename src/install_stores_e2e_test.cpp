// Stores that exist but cannot be used: the built installer, against the
// fake backend (testing/fake_backend), ends at start with the unusable
// root's exit code and one line naming the path and why, before anything is
// downloaded, and never takes a store it cannot read for an empty one. The
// permission cases run the installer as the user nobody (setpriv), for whom
// the kernel checks file modes; this test runs as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base/registry.h"
#include "platform/files/folder_maker.h"
#include "platform/machine/root_dir.h"
#include "platform/store/registry.h"
#include "src/install_faults_fixture.h"
#include "testing/damaged_database.h"
#include "testing/occurrences.h"
#include "testing/private_mounts.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace install_faults {
namespace {

using testing_support::Occurrences;

using testing_support::PrivateMounts;

// The installer in silent mode, as the user nobody when `normal_user` (and
// this is root); its exit code, and what it wrote on standard error in *err.
int RunCapturingErrors(bool normal_user, std::string* err) {
  const fs::path err_file = CurrentRoot() / "stderr.txt";
  std::string command = "timeout -s KILL 120 ";
  if (normal_user && ::geteuid() == 0) command += "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  command += "'" + testing_support::InstallerPath().string() + "' --mode=2 2>'" + err_file.string() + "'";
  const int status = std::system(command.c_str());
  *err = ReadHostFile(err_file);
  fs::remove(err_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything below `top` (itself included) owned by `uid`.
void Own(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  std::error_code ec;
  for (const auto& item : fs::recursive_directory_iterator(top, ec)) {
    ASSERT_EQ(::lchown(item.path().c_str(), uid, uid), 0) << item.path();
  }
}

// Where the installer keeps its databases for the login user `user`.
fs::path DbFolder(const fs::path& root, const std::string& user) {
  return root / "drive_c/Users" / user / "AppData/Roaming/Corvane/Nuvarel/db";
}

struct UnusableStore {
  const char* name;
  bool normal_user;  // run as nobody, on a root that is nobody's own
  // Makes the store unusable; the root the run uses (the test's own unless
  // the case says otherwise) and the start of the one line it must print.
  std::function<void(const fs::path& root, fs::path* run_root, std::string* line)> make;
};

// The run on an installed engine's root that `c` makes unusable ends at
// start with the unusable root's exit code and c's line alone on standard
// error, before any download.
void ExpectTheRunEndsAtStart(InstallFaultsTest& test, const UnusableStore& c) {
  SCOPED_TRACE(c.name);
  ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  test.StartBackend();
  // The engine reads as installed.
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"1.0.0.1"));
  platform::registry::CloseHives();
  if (c.normal_user && ::geteuid() == 0) Own(root.path(), 65534);
  fs::path run_root = root.path();
  std::string line;
  c.make(root.path(), &run_root, &line);
  ::setenv("NUVAREL_ROOT", run_root.c_str(), 1);
  std::string err;
  const int code = RunCapturingErrors(c.normal_user, &err);
  ::setenv("NUVAREL_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(code, 111) << err;
  EXPECT_NE(err.find("NuvarelInstaller: " + line), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(test.ArchiveGets().empty()) << "a download was tried";
  ::chmod((root.path() / "locked").c_str(), 0755);
  test.backend_.reset();
}

// The user's temporary folder in the root.
fs::path TempFolder(const fs::path& root, const std::string& user) {
  return root / "drive_c/Users" / user / "AppData/Local/Temp";
}

}  // namespace

// An installed engine's root on which a store exists but cannot be used.
TEST_F(InstallFaultsTest, AStoreThatCannotBeUsedEndsTheRunAtStartNamingIt) {
  const UnusableStore cases[] = {
      {"a hive the user cannot read", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         const fs::path hive = root / "registry/HKLM.db";
         ASSERT_EQ(::chmod(hive.c_str(), 0), 0);
         *line = "the registry hive " + hive.string() + " cannot be used (Permission denied)";
       }},
      {"a database the user cannot read", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         const fs::path db = DbFolder(root, "nobody") / "install_states.db";
         fs::create_directories(db.parent_path());
         testing_support::WriteHostFile(db, "");
         Own(root / "drive_c", 65534);
         ASSERT_EQ(::chmod(db.c_str(), 0), 0);
         *line = "the database " + db.string() + " cannot be used (Permission denied)";
       }},
      // What an older elevated run may leave in the user's root: the
      // user may read it but not write it.
      {"a hive's log that is root's, 0644", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         const fs::path wal = root / "registry/HKLM.db-wal";
         testing_support::WriteHostFile(wal, "");
         ASSERT_EQ(::lchown(wal.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(wal.c_str(), 0644), 0);
         *line = "the registry hive journal " + wal.string() + " cannot be used (Permission denied)";
       }},
      {"a database's rollback journal that is root's, 0644", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         const fs::path journal = DbFolder(root, "nobody") / "install_states.db-journal";
         fs::create_directories(journal.parent_path());
         Own(root / "drive_c", 65534);
         testing_support::WriteHostFile(journal, "");
         ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
         *line = "the database journal " + journal.string() + " cannot be used (Permission denied)";
       }},
      {"the root's parent not searchable", true,
       [](const fs::path& root, fs::path* run_root, std::string* line) {
         const fs::path parent = root / "locked";
         *run_root = parent / "root";
         fs::create_directories(*run_root);
         Own(*run_root, 65534);
         ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);  // root's own
         *line = "the root folder " + run_root->string() + " cannot be used (Permission denied)";
       }},
      {"a drive the user cannot write", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         Own(root / "drive_c", 0);
         *line = "the folder " + (root / "drive_c/Program Files").string() + " cannot be used (Permission denied)";
       }},
      {"a root too long for the databases' paths", false,
       [](const fs::path& root, fs::path* run_root, std::string* line) {
         // 460 bytes: every path in it fits the host's limits, but not
         // SQLite's for the databases below the user's folder.
         const size_t room = 460 - root.string().size() - 1;
         *run_root = root / std::string(200, 'r') / std::string(200, 'r') / std::string(room - 402, 'r');
         ASSERT_EQ(run_root->string().size(), 460u);
         fs::create_directories(*run_root);
         *line = "the database " + (DbFolder(*run_root, platform::root::LoginUserName()) / "Configs.db").string() +
                 " cannot be used (its path is";
       }},
  };
  for (const UnusableStore& c : cases) ExpectTheRunEndsAtStart(*this, c);
}

// A folder that cannot be made, or a link in the way of one, is named with
// the reason that holds: the one the system gave for the creation, or where
// the link leads (below the root a link is never followed), not what a look
// after the failed creation says.
TEST_F(InstallFaultsTest, AFolderThatCannotBeUsedIsNamedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the installer as another user";
  const UnusableStore cases[] = {
      {"a registry folder that cannot be made", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         fs::remove_all(root / "registry");
         // The user may search the root but not write in it.
         ASSERT_EQ(::lchown(root.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
         *line = "the registry folder " + (root / "registry").string() + " cannot be used (Permission denied)";
       }},
      {"Program Files under a drive of root's", true,
       [](const fs::path& root, fs::path*, std::string* line) {
         fs::remove_all(root / "drive_c/Program Files");
         ASSERT_EQ(::lchown((root / "drive_c").c_str(), 0, 0), 0);
         *line = "the folder " + (root / "drive_c/Program Files").string() + " cannot be used (Permission denied)";
       }},
      {"a link to nowhere at the product's temporary folder", false,
       [](const fs::path& root, fs::path*, std::string* line) {
         const fs::path at = TempFolder(root, platform::root::LoginUserName()) / "Corvane";
         fs::remove_all(at);
         fs::create_directories(at.parent_path());
         fs::create_symlink(root / "nowhere", at);
         *line = "the folder " + (at / "Nuvarel").string() + " cannot be used (" + at.string() + " is a link to " +
                 (root / "nowhere").string() + ", which is not followed)";
       }},
      {"a link to a file at the install folder's parent", false,
       [](const fs::path& root, fs::path*, std::string* line) {
         const fs::path at = root / "drive_c/Program Files/Corvane";
         fs::remove_all(at);
         testing_support::WriteHostFile(root / "file", "");
         fs::create_symlink(root / "file", at);
         *line = "the folder " + (at / "Nuvarel").string() + " cannot be used (" + at.string() + " is a link to " +
                 (root / "file").string() + ", which is not a folder)";
       }},
  };
  for (const UnusableStore& c : cases) ExpectTheRunEndsAtStart(*this, c);
}

namespace {

// Byte 18 of a database's header: the file format SQLite needs to write it.
// A newer one than it knows (3) leaves the database readable only.
void SetWriteFormat(const fs::path& file, char format) {
  std::string bytes = ReadHostFile(file);
  ASSERT_GT(bytes.size(), 100u);
  bytes[18] = format;
  testing_support::WriteHostFile(file, bytes);
}

// A store of an installed engine that stands but cannot be opened or
// written for a reason the look at start cannot see.
struct StoreFault {
  const char* name;
  bool normal_user;  // run as nobody, on a root that is nobody's own
  int exit_code;
  // Makes the fault; the start of the one line the run must print.
  std::function<void(const fs::path& root, std::string* line)> make;
  // Takes it away again.
  std::function<void(const fs::path& root)> undo;
};

}  // namespace

// A store that cannot be opened or written for any reason but its absence
// never reads as an engine not installed, nor as a row that is missing: the
// run ends with the disk check's exit code and line on a full disk, with
// the unusable root's and one line naming the path and the system's reason
// otherwise, and downloads nothing. Nothing is lost: once the cause is
// gone, the next run finds the engine installed.
TEST_F(InstallFaultsTest, AStoreThatCannotBeOpenedOrWrittenIsNeverTakenForAnAbsentOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small disk and run as another user";
  ASSERT_TRUE(PrivateMounts());
  const fs::path states = DbFolder(fs::path(), platform::root::LoginUserName()).relative_path() / "install_states.db";
  const StoreFault cases[] = {
      {"a hive journal of root's that the user may not write", true, 111,
       [](const fs::path& root, std::string* line) {
         const fs::path wal = root / "registry/HKLM.db-wal";
         testing_support::WriteHostFile(wal, "");  // as an elevated run may leave it
         ASSERT_EQ(::chmod(wal.c_str(), 0644), 0);
         *line = "the registry hive journal " + wal.string() + " cannot be used (Permission denied)";
       },
       [](const fs::path& root) { fs::remove(root / "registry/HKLM.db-wal"); }},
      {"no room for the hives' journals", false, 10,
       [](const fs::path& root, std::string* line) {
         const fs::path fill = root / "registry/fill";
         // Written until the disk is full.
         const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         const std::string block(4096, '\0');
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         ::close(fd);
         *line = "not enough disk space at " + (root / "registry").string() + ": ";
       },
       [](const fs::path& root) { fs::remove(root / "registry/fill"); }},
      {"an install-state database SQLite may only read", false, 111,
       [&](const fs::path& root, std::string* line) {
         // The installer's row says what a killed run leaves, so the run
         // writes it again.
         testing_support::ExecOnDatabase(root / states,
                                         "UPDATE install_states SET install_state=replace(install_state,"
                                         "'\"status\":\"Installed\"','\"status\":\"paused\"')");
         SetWriteFormat(root / states, 3);
         *line = "the database " + (root / states).string() + " cannot be used (attempt to write a readonly database)";
       },
       [&](const fs::path& root) { SetWriteFormat(root / states, 2); }},
      {"an install-state table of another shape", false, 111,
       [&](const fs::path& root, std::string* line) {
         testing_support::ExecOnDatabase(root / states,
                                         "ALTER TABLE install_states RENAME COLUMN install_state TO state");
         *line = "the database " + (root / states).string() + " cannot be used (no such column: install_state)";
       },
       [&](const fs::path& root) {
         testing_support::ExecOnDatabase(root / states,
                                         "ALTER TABLE install_states RENAME COLUMN state TO install_state");
       }},
  };
  for (const StoreFault& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    ASSERT_TRUE(MountSmallDisk(root.path() / "registry", "1m"));
    StartBackend();
    ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
    const size_t downloads = ArchiveGets().size();
    if (c.normal_user) Own(root.path(), 65534);
    std::string line;
    c.make(root.path(), &line);
    std::string err;
    EXPECT_EQ(RunCapturingErrors(c.normal_user, &err), c.exit_code) << err;
    EXPECT_TRUE(err.starts_with("NuvarelInstaller: " + line)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ArchiveGets().size(), downloads) << "a download was tried";

    c.undo(root.path());
    EXPECT_EQ(RunCapturingErrors(c.normal_user, &err), 0) << err;
    EXPECT_EQ(ArchiveGets().size(), downloads) << "the engine was installed again";
    EXPECT_FALSE(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"").empty());
    platform::registry::CloseHives();
    backend_.reset();
    ::umount2((root.path() / "registry").c_str(), MNT_DETACH);
  }
}

// A file where the databases' folder belongs is set aside like any odd
// entry; the folder is made and the databases written there.
TEST_F(InstallFaultsTest, AFileWhereTheDatabasesFolderBelongsIsSetAside) {
  StartBackend();
  const fs::path folder = DbFolder(CurrentRoot(), platform::root::LoginUserName());
  fs::create_directories(folder.parent_path());
  testing_support::WriteHostFile(folder, "kept");
  EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  EXPECT_TRUE(Has(Log(), folder.string() + " held no folder; it is kept as " + folder.string() + ".corrupt-")) << Log();
  EXPECT_TRUE(fs::is_regular_file(folder / "install_states.db"));
  size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
    if (entry.path().filename().string().starts_with("db.corrupt-")) {
      ++kept;
      EXPECT_EQ(ReadHostFile(entry.path()), "kept");
    }
  }
  EXPECT_EQ(kept, 1u);
}

// An empty hive is one without keys: the run installs the engine again, and
// says why.
TEST_F(InstallFaultsTest, AnEmptyHiveIsNamedInTheLog) {
  StartBackend();
  const fs::path hive = CurrentRoot() / "registry/HKLM.db";
  fs::create_directories(hive.parent_path());
  testing_support::WriteHostFile(hive, "");
  EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  EXPECT_TRUE(Has(Log(), "the registry hive " + hive.string() + " is empty: nothing reads as installed")) << Log();
}

namespace {

// Where the run left off in the log, and what it wrote after.
class LogMark {
 public:
  LogMark() : size_(Log().size()) {}
  std::string Since() const {
    const std::string log = Log();
    return log.size() >= size_ ? log.substr(size_) : log;
  }

 private:
  size_t size_;
};

}  // namespace

// An installed root's hive with a page damaged past its first ones, or with
// another database's hot journal beside it (a hive put back by hand): the
// run sets aside what cannot be used, says so in one line, and ends with
// the engine installed and a hive that holds together. A damaged hive is
// started afresh, so the run installs the engine again; the journal goes
// alone, never played into the hive, which keeps the engine installed.
TEST_F(InstallFaultsTest, AHiveDamagedPastItsFirstPagesOrBesideAnotherDatabasesJournalIsSetAside) {
  StartBackend();
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  const fs::path machine = platform::registry::HiveFile(platform::registry::Root::kLocalMachine);
  const fs::path user = platform::registry::HiveFile(platform::registry::Root::kCurrentUser);
  ASSERT_TRUE(fs::is_regular_file(user));
  const struct {
    const char* name;
    fs::path hive;
    bool damaged_page;  // else another database's journal beside it
  } cases[] = {
      {"a damaged page of the machine hive", machine, true},
      {"another database's journal beside the machine hive", machine, false},
      {"another database's journal beside the user's hive", user, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path journal = c.hive.string() + "-journal";
    const fs::path set_aside = c.damaged_page ? c.hive : journal;
    if (c.damaged_page) {
      ASSERT_FALSE(testing_support::DamageRootPage(c.hive, "vals").empty());
    } else {
      const fs::path other = CurrentRoot() / "other.db";
      testing_support::WriteHostFile(journal, testing_support::HotJournalOfAnotherDatabase(other));
      fs::remove(other);
      ASSERT_GT(fs::file_size(journal), 0u);
    }
    const LogMark mark;
    std::string err;
    EXPECT_EQ(RunCapturingErrors(false, &err), 0) << err << mark.Since();
    const std::string log = mark.Since();
    const std::string line =
        c.damaged_page
            ? "registry: the hive " + c.hive.string() + " is damaged; kept as " + c.hive.string() + ".corrupt-"
            : "registry: the rollback journal " + journal.string() +
                  " cannot be the hive's, which keeps a write-ahead log; kept as " + journal.string() + ".corrupt-";
    EXPECT_TRUE(Has(log, line)) << log;
    EXPECT_EQ(Occurrences(log, "registry: the "), 1u) << log;
    EXPECT_TRUE(Has(err, line)) << err;
    if (!c.damaged_page) {
      EXPECT_TRUE(Has(log, "already install fully wuk. no actual install")) << log;
    }
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(c.hive.parent_path())) {
      if (entry.path().filename().string().starts_with(set_aside.filename().string() + ".corrupt-")) {
        kept.push_back(entry.path());
      }
    }
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(testing_support::QueryDatabase(c.hive, "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"").empty());
    platform::registry::CloseHives();
    for (const fs::path& copy : kept) fs::remove(copy);
  }
}

// A store of an installed engine that another program holds, its write
// transaction open past the whole wait for the lock: the run says once, on
// standard error and in the log, while it waits, that the file is held by
// another program. A hive is then read as it is; the installer's row, which
// cannot be written, ends the run with the unusable root's exit code as
// before, named as held, not as a store that cannot be used, and nothing is
// downloaded.
TEST_F(InstallFaultsTest, AStoreAnotherProgramHoldsIsNamedAsHeld) {
  const fs::path states = DbFolder(fs::path(), platform::root::LoginUserName()).relative_path() / "install_states.db";
  const struct {
    const char* name;
    fs::path file;  // in the root
    int wait_s;
    bool row;  // the installer's row is to be written: the run ends 111
  } cases[] = {
      {"the install-state database", states, 5, true},
      {"the machine hive", "registry/HKLM.db", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    StartBackend();
    ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
    const size_t downloads = ArchiveGets().size();
    const fs::path file = root.path() / c.file;
    if (c.row) {
      // As a killed run leaves it, so the run writes it again.
      testing_support::ExecOnDatabase(file,
                                      "UPDATE install_states SET install_state=replace(install_state,"
                                      "'\"status\":\"Installed\"','\"status\":\"paused\"')");
    }
    auto holder = testing_support::StartTestChild({"hold-sqlite", file.string()});
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->ReadLine(), "held");
    std::string err;
    const int code = RunCapturingErrors(false, &err);
    holder->process.Kill();
    ASSERT_EQ(holder->process.Wait(std::chrono::minutes(1)), platform::process::WaitResult::kExited);
    const std::string waiting =
        file.string() + " is held by another program; waiting up to " + std::to_string(c.wait_s) + " s";
    EXPECT_EQ(Occurrences(err, waiting), 1u) << err;
    EXPECT_TRUE(Has(err, "NuvarelInstaller: " + waiting + "\n")) << err;
    EXPECT_TRUE(Has(Log(), waiting)) << Log();
    EXPECT_FALSE(Has(err, "cannot be used")) << err;
    if (c.row) {
      EXPECT_EQ(code, 111) << err;
      EXPECT_TRUE(Has(err, "NuvarelInstaller: the database " + file.string() +
                               " is held by another program (database is locked)\n"))
          << err;
      EXPECT_EQ(ArchiveGets().size(), downloads) << "a download was tried";
    } else {
      EXPECT_NE(code, -1) << "the run did not end\n" << err;
    }
    backend_.reset();
  }
}

}  // namespace install_faults
