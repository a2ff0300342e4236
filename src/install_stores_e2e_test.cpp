// Stores that exist but cannot be used: the built installer, against the
// fake backend (testing/fake_backend), ends at start with the unusable
// root's exit code and one line naming the path and why, before anything is
// downloaded, and never takes a store it cannot read for an empty one. The
// permission cases run the installer as the user nobody (setpriv), for whom
// the kernel checks file modes; this test runs as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base/registry.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "src/install_faults_fixture.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace install_faults {
namespace {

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
// the link leads, not what a look after the failed creation says.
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
                 (root / "nowhere").string() + ": No such file or directory)";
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

// A file where the databases' folder belongs is set aside like any odd
// entry; the folder is made and the databases written there.
TEST_F(InstallFaultsTest, AFileWhereTheDatabasesFolderBelongsIsSetAside) {
  StartBackend();
  const fs::path folder = DbFolder(CurrentRoot(), platform::root::LoginUserName());
  fs::create_directories(folder.parent_path());
  testing_support::WriteHostFile(folder, "kept");
  EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  EXPECT_TRUE(Has(Log(), folder.string() + " held no folder; it is kept as " + folder.string() + ".corrupt-"))
      << Log();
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

}  // namespace install_faults
