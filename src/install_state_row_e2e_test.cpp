// The finished install's row in install_states.db, which other programs
// read to learn that the engine is installed: a run whose "Installed" could
// not be stored never ends as a success. The built installer runs against
// the fake backend with the databases' folder on a small disk of its own;
// the disk goes bad while the client's setup program waits at its gate,
// after every state before it was stored.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine/root_dir.h"
#include "platform/process/process.h"
#include "src/install_faults_fixture.h"
#include "testing/private_mounts.h"
#include "testing/test_child.h"

namespace install_faults {
namespace {

// Where the installer keeps its databases for the login user.
fs::path DbFolder() {
  return CurrentRoot() / "drive_c/Users" / platform::root::LoginUserName() / "AppData/Roaming/Corvane/Nuvarel/db";
}

// The statuses of the installer's own rows (engineProgress set); empty when
// the database cannot be read.
std::vector<std::string> InstallerRows() {
  std::vector<std::string> statuses;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((DbFolder() / "install_states.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT install_state FROM install_states", -1, &rows, nullptr) == SQLITE_OK) {
      while (sqlite3_step(rows) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
        const auto state = nlohmann::json::parse(text ? text : "", nullptr, false);
        if (state.is_object() && state.value("engineProgress", false)) statuses.push_back(state.value("status", ""));
      }
    }
    sqlite3_finalize(rows);
  }
  sqlite3_close(db);
  return statuses;
}

// Writes into `file` until its disk is full.
void Fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// Puts a read-only view of the folder over it: what is opened there from
// now on cannot be written (EROFS), while what the run holds open stays as
// it was (a remount of the whole disk would wait for those).
bool MakeReadOnly(const fs::path& folder) {
  return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

struct RowFault {
  const char* name;
  int exit_code;
  // Makes the fault; the start of the line that names it.
  std::function<void(std::string* line)> make;
  std::function<void()> undo;
};

// The databases' disk fills, or turns read-only, after the states before
// the setup program were stored (the installer's row says "paused"): the
// run ends with the disk check's code and line on the full disk, with the
// unusable store's, naming the database and the system's reason, otherwise,
// and tells what the row holds; peers never hear "Installed". Once the
// cause is gone the next run finds the engine installed, sets the row and
// downloads nothing.
TEST_F(InstallFaultsTest, AnInstallWhoseRowCannotBeStoredNeverEndsAsASuccess) {
  if (!testing_support::PrivateMounts()) GTEST_SKIP() << "needs the right to mount a file system (root)";
  const RowFault cases[] = {
      {"the disk fills", 10,
       [](std::string* line) {
         Fill(DbFolder() / "fill");
         *line = "not enough disk space at " + DbFolder().string() + ": ";
       },
       [] { fs::remove(DbFolder() / "fill"); }},
      {"the disk turns read-only", 111,
       [](std::string* line) {
         ASSERT_TRUE(MakeReadOnly(DbFolder()));
         *line = "the database " + (DbFolder() / "install_states.db").string() + " cannot be used (";
       },
       [] { ASSERT_EQ(::umount2(DbFolder().c_str(), 0), 0); }},
  };
  for (const RowFault& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    ASSERT_TRUE(MountSmallDisk(DbFolder(), "1m"));
    fake_backend::Options options;
    options.archives["client"] = OwnArchive("client", GatedClient());
    StartBackend(options);
    ASSERT_EQ(::mkfifo((CurrentRoot() / kSetupGate).c_str(), 0600), 0);

    const fs::path err_file = CurrentRoot() / "stderr.txt";
    auto started = testing_support::StartProgram(
        "/bin/sh",
        {"-c", "exec '" + testing_support::InstallerPath().string() + "' --mode=2 2>'" + err_file.string() + "'"});
    ASSERT_TRUE(started);
    platform::process::Process run = std::move(*started);
    ASSERT_TRUE(WaitFor(run, [] { return fs::exists(CurrentRoot() / "fake_setup_calls.jsonl"); })) << Log();
    ASSERT_EQ(InstallerRows(), std::vector<std::string>{"paused"});
    std::string line;
    c.make(&line);
    ASSERT_TRUE(OpenGate(run)) << Log();
    uint32_t code = 0;
    ASSERT_EQ(run.Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited);
    const std::string err = ReadHostFile(err_file);
    const std::string log = Log();
    EXPECT_EQ(static_cast<int>(code), c.exit_code) << err << log;
    EXPECT_TRUE(Has(err, "NuvarelInstaller: " + line)) << err;
    // The run has no app id: its row, which has no package name, is the
    // engine's. Read again, or, where the database cannot even be opened for
    // that, as this run last wrote it.
    EXPECT_TRUE(Has(err,
                    "NuvarelInstaller: the engine is installed, but its install state could not be stored: "
                    "the installer's row (the engine's, with no package name), which other programs read, "))
        << err;
    EXPECT_TRUE(Has(err, "read, says \"paused\"\n") || Has(err, "; this run last stored \"paused\" there\n")) << err;
    EXPECT_TRUE(Has(log, "[InstallComps]: install success client")) << log;
    EXPECT_FALSE(Has(log, "[NotifyComplete]: NotifyComplete")) << log;

    c.undo();
    EXPECT_EQ(InstallerRows(), std::vector<std::string>{"paused"});
    const size_t downloads = ArchiveGets().size();
    EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
    EXPECT_EQ(InstallerRows(), std::vector<std::string>{"Installed"});
    EXPECT_EQ(ArchiveGets().size(), downloads) << "the engine was installed again";
    backend_.reset();
    ::umount2(DbFolder().c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace install_faults
