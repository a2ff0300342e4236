// A database's companions (its rollback journal, its log and the log's
// index) where something other than a regular file stands, or a file the
// root's owner may not read: on an installed engine's root, a silent run
// of the built installer (against the fake backend) neither hangs in an
// open nor takes the engine for not installed. Either the companion is set
// aside and the run goes on (the engine installed, its app-state row
// "Installed"), or, where the run cannot use it, it ends at start with the
// unusable root's exit code and one line naming the companion. The OEM
// table is opened only by an install, so for it the engine's version is
// removed first and the run installs it again. The runs are the root
// owner's (the user nobody when this is root), for whom the kernel checks
// file modes. A case is a store's companion, a test process of its own; it
// installs once and tries each kind of stranger there in turn (an install
// costs several runs on an installed root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/deployment/deployment_settings.h"
#include "platform/machine/root_dir.h"
#include "platform/store/sqlite_files.h"
#include "src/install_faults_fixture.h"
#include "testing/odd_files.h"
#include "testing/test_child.h"

namespace install_faults {
namespace {

// The stores whose companions are tried.
enum class Store { kHive, kInstallStates, kReportStore, kOemTable };
// What stands at the companion: one of the odd entries, or a regular file
// without read or write permission for the root's owner.
enum class Planted { kFifo, kFolder, kLinkToDevZero, kDanglingLink, kUnreadable };

struct Case {
  Store store;
  const char* companion;
};

std::string StoreName(Store store) {
  switch (store) {
    case Store::kHive:
      return "Hive";
    case Store::kInstallStates:
      return "InstallStates";
    case Store::kReportStore:
      return "ReportStore";
    case Store::kOemTable:
      return "OemTable";
  }
  return "?";
}

std::string PlantedName(Planted planted) {
  switch (planted) {
    case Planted::kFifo:
      return "Fifo";
    case Planted::kFolder:
      return "Folder";
    case Planted::kLinkToDevZero:
      return "LinkToDevZero";
    case Planted::kDanglingLink:
      return "DanglingLink";
    case Planted::kUnreadable:
      return "Unreadable";
  }
  return "?";
}

std::string CaseName(const Case& c) {
  std::string companion = c.companion + 1;  // without the "-"
  companion[0] = static_cast<char>(companion[0] - 'a' + 'A');
  return StoreName(c.store) + companion;
}
void PrintTo(const Case& c, std::ostream* os) { *os << CaseName(c); }

constexpr Planted kPlanted[] = {Planted::kFifo, Planted::kFolder, Planted::kLinkToDevZero, Planted::kDanglingLink,
                                Planted::kUnreadable};

// Runs are the root owner's: the user nobody when this is root.
bool AsNobody() { return ::geteuid() == 0; }
constexpr uid_t kNobody = 65534;

// A run that has not ended by then is held (killed, and the case fails). A
// run held in an open of a FIFO is caught at once, whatever the deadline.
constexpr auto kRunDeadline = std::chrono::minutes(3);

// Whether a thread of the process waits in open(2) of a FIFO for the other
// end: what the kernel shows as its wait channel then. (A kernel that shows
// none leaves the deadline to find it.)
bool WaitsOnAFifo(uint32_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread may end while it is looked at.
    const int fd = ::open((task.path() / "wchan").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char channel[64] = {};
    const ssize_t n = ::read(fd, channel, sizeof channel - 1);
    ::close(fd);
    if (n > 0 && std::string_view(channel, static_cast<size_t>(n)) == "wait_for_partner") return true;
  }
  return false;
}

class ADatabaseCompanion : public InstallFaultsTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // What this process reads afterwards never waits on what a run left.
    platform::sqlite_files::Guard();
  }
  static fs::path UserFolder() {
    return CurrentRoot() / "drive_c/Users" / (AsNobody() ? std::string("nobody") : platform::root::LoginUserName());
  }
  static fs::path DbFolder() { return UserFolder() / "AppData/Roaming/Corvane/Nuvarel/db"; }
  static std::string OwnersLog() {
    return ReadHostFile(UserFolder() / "AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log");
  }
  static fs::path StoreFile(Store store) {
    switch (store) {
      case Store::kHive:
        return CurrentRoot() / "registry/HKLM.db";
      case Store::kInstallStates:
        return DbFolder() / "install_states.db";
      case Store::kReportStore:
        return DbFolder() / ("fq_" + deployment::Get().sdk.app_key + "_0e.db");
      case Store::kOemTable:
        return DbFolder() / "OTable.db";
    }
    return {};
  }
  // Everything below the root (itself included) becomes the owner's.
  static void GiveToOwner(const fs::path& top) {
    if (!AsNobody()) return;
    ASSERT_EQ(::lchown(top.c_str(), kNobody, kNobody), 0) << top;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(top))) return;
    for (const auto& item : fs::recursive_directory_iterator(top, ec)) {
      ASSERT_EQ(::lchown(item.path().c_str(), kNobody, kNobody), 0) << item.path();
    }
  }
  // The installer in silent mode as the root's owner; its exit code, its
  // standard error in *err. A run held in an open of a FIFO, or past the
  // deadline, is killed, and *held says why.
  static int RunAsOwner(std::string* err, std::string* held) {
    const fs::path err_file = CurrentRoot() / "stderr.txt";
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(err_fd, 0);
    std::vector<std::string> argv;
    if (AsNobody()) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(testing_support::InstallerPath().string());
    argv.push_back("--mode=2");
    platform::process::SpawnOptions options;
    options.environment = testing_support::ChildEnvironment();
    options.stderr_fd = err_fd;
    const fs::path program = AsNobody() ? fs::path("/usr/bin/setpriv") : fs::path(argv[0]);
    auto run = platform::process::Spawn(program, argv, options);
    ::close(err_fd);
    EXPECT_TRUE(run);
    if (!run) return -1;
    uint32_t code = 0;
    held->clear();
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    while (run->Wait(std::chrono::milliseconds(20), &code) != platform::process::WaitResult::kExited) {
      if (WaitsOnAFifo(run->pid())) {
        *held = "the run waits in an open of a FIFO";
      } else if (std::chrono::steady_clock::now() > deadline) {
        *held = "the run did not end in time";
      } else {
        continue;
      }
      run->Kill();
      run->Wait(std::chrono::seconds(30));
      break;
    }
    *err = ReadHostFile(err_file);
    fs::remove(err_file);
    return static_cast<int>(code);
  }
  // The status of each row of the install-state database.
  static std::vector<std::string> StateStatuses() {
    std::vector<std::string> statuses;
    const fs::path file = StoreFile(Store::kInstallStates);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT install_state FROM install_states", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          const auto state =
              nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), nullptr, false);
          statuses.push_back(state.is_object() ? state.value("status", "") : "");
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return statuses;
  }
  static bool EngineInstalled() {
    const bool set = !base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"").empty();
    platform::registry::CloseHives();
    return set;
  }
  // The entries kept beside `at` under ".corrupt-" names.
  static std::vector<fs::path> KeptBeside(const fs::path& at) {
    std::vector<fs::path> kept;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(at.parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(at.filename().string() + ".corrupt-")) {
        kept.push_back(entry.path());
      }
    }
    return kept;
  }
  // Puts `planted` at `at`, the root owner's.
  static void Plant(Planted planted, const fs::path& at) {
    switch (planted) {
      case Planted::kFifo:
        testing_support::Make(testing_support::Odd::kFifo, at);
        break;
      case Planted::kFolder:
        testing_support::Make(testing_support::Odd::kFolder, at);
        break;
      case Planted::kLinkToDevZero:
        testing_support::Make(testing_support::Odd::kLinkToDevZero, at);
        break;
      case Planted::kDanglingLink:
        testing_support::Make(testing_support::Odd::kDanglingLink, at);
        break;
      case Planted::kUnreadable:
        testing_support::WriteHostFile(at, "");
        break;
    }
    GiveToOwner(at);
    if (planted == Planted::kUnreadable) {
      ASSERT_EQ(::chmod(at.c_str(), 0), 0);
    }
  }
  // Removes the engine's version, so that the next run installs it again.
  static void Uninstall() {
    platform::registry::Key product;
    ASSERT_EQ(
        platform::registry::OpenKey(HKEY_LOCAL_MACHINE, kProductKey, platform::registry::KEY_ALL_ACCESS, &product),
        platform::registry::ERROR_SUCCESS);
    ASSERT_EQ(product.DeleteValue(u"Version"), platform::registry::ERROR_SUCCESS);
    product = platform::registry::Key();
    platform::registry::CloseHives();
  }
};

TEST_P(ADatabaseCompanion, NeitherHoldsTheRunNorUninstallsTheEngine) {
  const Case& c = GetParam();
  fake_backend::Options options;
  options.store = true;  // archives made without compression: faster
  StartBackend(options);
  GiveToOwner(CurrentRoot());
  std::string err;
  std::string held;
  ASSERT_EQ(RunAsOwner(&err, &held), 0) << held << err << OwnersLog();
  const fs::path file = StoreFile(c.store);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file << " was not made by the install";
  const fs::path at = file.string() + c.companion;

  for (const Planted planted : kPlanted) {
    SCOPED_TRACE(PlantedName(planted));
    Plant(planted, at);
    const fs::file_type planted_type = fs::symlink_status(at).type();
    // A report store it cannot open costs the run nothing but the store:
    // the SDK goes on without it. Any other store it cannot use ends the
    // run at start.
    const bool refused = planted == Planted::kUnreadable && c.store != Store::kReportStore;
    if (c.store == Store::kOemTable && !refused) Uninstall();
    // What the test's own reads as root made in the root is the owner's.
    GiveToOwner(CurrentRoot());

    const int code = RunAsOwner(&err, &held);
    EXPECT_EQ(held, "") << err << OwnersLog();
    if (!held.empty()) {
      // Nothing more is read while the stranger may still hold a reader.
      std::error_code ec;
      fs::remove_all(at, ec);
      continue;
    }
    if (refused) {
      EXPECT_EQ(code, 111) << err << OwnersLog();
      const std::string what = c.store == Store::kHive ? "registry hive journal" : "database journal";
      EXPECT_EQ(err, "NuvarelInstaller: the " + what + " " + at.string() + " cannot be used (Permission denied)\n");
    } else {
      EXPECT_EQ(code, 0) << err << OwnersLog();
      // Set aside as it was, unless it is a file the run could only leave.
      const std::vector<fs::path> kept = KeptBeside(at);
      if (planted == Planted::kUnreadable) {
        EXPECT_EQ(kept.size(), 0u);
      } else if (kept.size() != 1u) {
        ADD_FAILURE() << kept.size() << " kept beside " << at << "\n" << OwnersLog();
      } else {
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), planted_type);
      }
    }
    EXPECT_TRUE(EngineInstalled()) << OwnersLog();
    const std::vector<std::string> statuses = StateStatuses();
    EXPECT_FALSE(statuses.empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Installed"), static_cast<long>(statuses.size()))
        << OwnersLog();

    // The installed root as it was, for the next stranger: what stands at
    // the name now is SQLite's own file, or the stranger if it stayed.
    std::error_code ec;
    for (const fs::path& copy : KeptBeside(at)) fs::remove_all(copy, ec);
    if (planted == Planted::kUnreadable || !fs::is_regular_file(fs::symlink_status(at))) fs::remove_all(at, ec);
  }
}

constexpr Store kStores[] = {Store::kHive, Store::kInstallStates, Store::kReportStore, Store::kOemTable};
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Store store : kStores) {
    for (const char* companion : kCompanions) cases.push_back({store, companion});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(InstalledRoot, ADatabaseCompanion, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param); });

}  // namespace
}  // namespace install_faults
