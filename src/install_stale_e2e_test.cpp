// Whole silent installs killed at moments that leave something behind for
// the next run to find: the installer's row in the install-state database
// after the engine's commit, a half-downloaded archive with its resume
// index (and the index's temporary files), an archive that changed on the
// server meanwhile. The next run must not trust what is stale. The built
// installer runs against the fake backend, each case in a fresh root.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "src/install_faults_fixture.h"
#include "testing/damaged_database.h"
#include "testing/odd_files.h"

namespace install_faults {
namespace {

using nlohmann::json;

class InstallStaleTest : public InstallFaultsTest {};

// The first file of this name below the root's drive C:, or an empty path.
fs::path FindBelowDriveC(const std::string& name) {
  std::error_code ec;
  const fs::path drive_c = CurrentRoot() / "drive_c";
  for (auto it = fs::recursive_directory_iterator(drive_c, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

// Every file below drive C: whose name holds `part`.
std::vector<std::string> FilesNamedLike(const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path drive_c = CurrentRoot() / "drive_c";
  for (auto it = fs::recursive_directory_iterator(drive_c, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// The rows of the install-state database that peers read: package name to
// the stored state.
std::map<std::string, json> StateRows() {
  std::map<std::string, json> rows;
  const fs::path file = FindBelowDriveC("install_states.db");
  sqlite3* db = nullptr;
  if (file.empty() || sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT package_name,install_state FROM install_states", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), nullptr, false);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Holds the database's write lock from Take until the object goes: writers
// of other processes wait (their busy timeout) and then fail.
class WriteLock {
 public:
  bool Take(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db_, 30000);
    return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

int64_t Number(const json& text) {
  if (!text.is_string() || text.get<std::string>().empty()) return -1;
  return std::stoll(text.get<std::string>());
}

// The engine's commit (the HKLM "Version") comes after the install stage's
// last "Installing" state and before the run's "Installed". A run killed
// between the two left the installer's row at "paused" for good, since the
// next run finds the engine installed and installs nothing. The test holds
// the database's write lock from the last "Installing" on, so that the
// kill after the commit surely comes before "Installed" is stored.
TEST_F(InstallStaleTest, ARunKilledAfterTheEnginesCommitLeavesTheRowInstalledAfterTheNext) {
  std::map<std::string, json> clean;
  {
    ScopedRoot reference;
    StartBackend();
    ASSERT_EQ(RunInstaller({"--mode=2"}), 0);
    clean = StateRows();
    ASSERT_EQ(clean.size(), 1u);
    ASSERT_EQ(clean.begin()->second["status"], "Installed");
    backend_.reset();
  }
  const std::string package = clean.begin()->first;

  ScopedRoot root;
  StartBackend();
  auto first = Start({"--mode=2"});
  // The last component's "Installing" (stored as "paused" with its index
  // of the count as lengths and the percent forced to "1.0").
  const bool installing_last = WaitFor(first, [&] {
    const auto rows = StateRows();
    const auto row = rows.find(package);
    if (row == rows.end() || row->second["status"] != "paused" || row->second["percent"] != "1.0") return false;
    const int64_t index = Number(row->second["completedLength"]);
    return index >= 0 && index + 1 == Number(row->second["totalLength"]);
  });
  ASSERT_TRUE(installing_last) << "the run ended before its last component\n" << Log();
  {
    WriteLock lock;
    ASSERT_TRUE(lock.Take(FindBelowDriveC("install_states.db")));
    const bool committed = WaitFor(first, [] {
      const bool set = !base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"").empty();
      platform::registry::CloseHives();
      return set;
    });
    ASSERT_TRUE(committed) << "the run ended before the engine's commit\n" << Log();
    ASSERT_TRUE(first.Kill());
    ASSERT_EQ(first.Wait(std::chrono::seconds(30)), platform::process::WaitResult::kExited);
  }
  // What the killed run left: an installed engine and a row that says
  // otherwise.
  ASSERT_EQ(StateRows().at(package)["status"], "paused");

  EXPECT_EQ(RunInstaller({"--mode=2"}), 0);
  EXPECT_TRUE(Has(Log(), "already install fully wuk. no actual install")) << Log();
  EXPECT_EQ(StateRows(), clean);
}

// The installer's row is what peers read while the engine is installed. A
// database that a run sets aside (something other than a file stood at its
// path) or finds without the row takes the row with it: the next run on the
// installed engine, which installs nothing, writes it again as a finished
// install does, and leaves the rows of other programs as they are.
TEST_F(InstallStaleTest, ARunOnAnInstalledEngineWritesTheInstallersMissingRowAgain) {
  StartBackend();
  ASSERT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  const std::map<std::string, json> clean = StateRows();
  ASSERT_EQ(clean.size(), 1u);
  ASSERT_EQ(clean.begin()->second["status"], "Installed");
  const std::string package = clean.begin()->first;
  const fs::path database = FindBelowDriveC("install_states.db");
  const json other = {{"pkgname", "com.example.other"}, {"status", "paused"}, {"completedLength", "100"}};
  const auto remove_database = [&] {
    std::error_code ec;
    for (const char* part : {"", "-wal", "-shm"}) fs::remove(database.string() + part, ec);
  };

  struct Case {
    std::string name;
    std::function<void()> make;
    bool other_row;  // a row of another program stays beside it
  };
  std::vector<Case> cases;
  for (const testing_support::Odd kind : testing_support::kOddKinds) {
    cases.push_back({std::string("a ") + testing_support::Name(kind) + " at the database",
                     [&, kind] {
                       remove_database();
                       testing_support::Make(kind, database);
                     },
                     false});
  }
  cases.push_back({"an empty database",
                   [&] {
                     remove_database();
                     testing_support::WriteHostFile(database, "");
                   },
                   false});
  cases.push_back({"the installer's row gone, another program's row kept",
                   [&] {
                     testing_support::ExecOnDatabase(
                         database, "DELETE FROM install_states WHERE package_name='" + package +
                                       "';INSERT INTO install_states(package_name,install_state) VALUES("
                                       "'com.example.other','" +
                                       other.dump() + "')");
                   },
                   true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
    // Read back only what is a file: SQLite would wait on a FIFO.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(database)));
    EXPECT_TRUE(Has(Log(), "already install fully wuk. no actual install")) << Log();
    std::map<std::string, json> want = clean;
    if (c.other_row) want["com.example.other"] = other;
    EXPECT_EQ(StateRows(), want);
  }
}

// The saved bytes of the client's archive as its resume index counts them.
int64_t SavedByIndex(const fs::path& index) {
  if (index.empty()) return 0;
  const std::string text = testing_support::ReadHostFile(index);
  if (text.size() < 29) return 0;
  const json body = json::parse(text.substr(29), nullptr, false);
  if (!body.is_object() || !body.contains("slices")) return 0;
  int64_t saved = 0;
  for (const json& slice : body["slices"]) saved += slice.value("capacity", int64_t{0});
  return saved;
}

// The client's archive with `blob` bytes of its own (incompressible, from
// `seed`), stored without compression so that archives of another seed have
// the same size.
fs::path ClientArchive(const std::string& file, uint32_t seed, size_t blob) {
  std::string bytes(blob, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  const fs::path path = CurrentRoot() / "own" / file;
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(testing_support::Write7z(path, ClientEntries({testing_support::FileEntry("payload/blob.bin", bytes)}),
                                       /*store=*/true));
  return path;
}

// A run killed while the client's archive downloads leaves its temporary
// file, its resume index and, when the kill came between an index's
// temporary file and its rename, that temporary file. The next run, whether
// the archive on the server is still the same or was replaced by another of
// the same size under the same URL (the component list then gives its new
// MD5), installs in one go and leaves no temporary index file behind.
TEST_F(InstallStaleTest, ADownloadKilledHalfwayIsCompletedRightByTheNextRun) {
  constexpr int64_t kStallAfter = 1 << 20;
  struct Case {
    const char* name;
    bool replaced;
    bool resumed;  // the next run asks for the rest only
  } cases[] = {
      {"the same archive", false, true},
      {"another archive of the same size under the same URL", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    const fs::path before = ClientArchive("client-1.7z", 1, 3 << 20);
    const fs::path after = ClientArchive("client-2.7z", 2, 3 << 20);
    ASSERT_EQ(fs::file_size(before), fs::file_size(after));
    fake_backend::Options options;
    options.archives["client"] = before;
    options.stall_after_bytes = kStallAfter;
    StartBackend(options);

    auto first = Start({"--mode=2"});
    fs::path index;
    const bool saved = WaitFor(first, [&] {
      if (index.empty()) index = FindBelowDriveC("client.7z.efdindex");
      return SavedByIndex(index) > 0;
    });
    ASSERT_TRUE(saved) << "the run ended before its first index\n" << Log();
    ASSERT_TRUE(first.Kill());
    ASSERT_EQ(first.Wait(std::chrono::seconds(30)), platform::process::WaitResult::kExited);
    // What an index writer killed before its rename leaves.
    testing_support::WriteHostFile(index.string() + ".tmp2918273645", "TEEMO:EASY-FILE-DOWNLOAD(2.0){\"file");

    if (c.replaced) backend_->ReplaceArchive("client", after);
    backend_->SetThrottle(0);  // no more stalls
    const size_t gets = ArchiveGets().size();
    EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
    EXPECT_FALSE(Has(Log(), "compare md5 fail")) << Log();
    std::vector<std::string> again = ArchiveGets();
    again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(gets));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().starts_with("/components/client.7z bytes=0-"), !c.resumed) << again.front();
    EXPECT_EQ(FilesNamedLike(".efdindex"), std::vector<std::string>{});
    backend_.reset();
  }
}

}  // namespace
}  // namespace install_faults
