// Whole silent installs that meet trouble: a full disk under the data
// folder, archives that are hostile or not what the list says, and a run
// killed at the moments between its last steps. The built installer runs
// against the fake backend (testing/fake_backend), each case in a fresh
// root; what a run leaves is read back from the root.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/base/registry.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/special_folders.h"
#include "testing/archive_fixture.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_setup.h"
#include "testing/range_server/range_server.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

using testing_support::kProductKey;
using testing_support::kUninstallKey;

fs::path InstallFolder() { return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\Nuvarel"); }
fs::path DataFolder() { return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\NuvarelData"); }

std::string Log() {
  const auto log =
      platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\nuvarel_install.log");
  return log ? ReadHostFile(*log) : std::string();
}
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The installer with `args`; as a normal user when `normal_user` is set:
// as the user nobody (through setpriv) when this is root.
platform::process::Process Start(const std::vector<std::string>& args, bool normal_user = false) {
  const fs::path installer = fs::path(NUVAREL_BIN_DIR) / "NuvarelInstaller";
  fs::path program = installer;
  std::vector<std::string> argv{installer.string()};
  if (normal_user && ::geteuid() == 0) {
    program = "/usr/bin/setpriv";
    argv = {program.string(), "--reuid=65534", "--regid=65534", "--clear-groups", "--", installer.string()};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::SpawnOptions options;
  options.environment = testing_support::ChildEnvironment();
  auto child = platform::process::Spawn(program, argv, options);
  EXPECT_TRUE(child);
  return std::move(*child);
}

int RunInstaller(const std::vector<std::string>& args, bool normal_user = false) {
  auto child = Start(args, normal_user);
  uint32_t code = 0;
  EXPECT_EQ(child.Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  return static_cast<int>(code);
}

// The client's fixture folder with the fake setup program, plus `extra`.
std::vector<testing_support::ArchiveEntry> ClientEntries(std::vector<testing_support::ArchiveEntry> extra = {}) {
  auto entries = testing_support::EntriesOfFolder(fake_backend::DefaultFixtures() / "client");
  entries.push_back(testing_support::FileEntry("Setup.exe", testing_support::FakeSetupStub(), 0755));
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

testing_support::ArchiveEntry Link(std::string name, std::string target) {
  testing_support::ArchiveEntry e;
  e.kind = testing_support::ArchiveEntry::Kind::kSymlink;
  e.name = std::move(name);
  e.link = std::move(target);
  return e;
}

// Every file, link and folder below `folder`: relative path -> its MD5
// (files), its target (links) or "dir".
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      const std::string data = ReadHostFile(it->path());
      out[rel] = base::Md5Hex(data.data(), static_cast<int32_t>(data.size()));
    }
  }
  return out;
}

// Every value of a hive: "key\name" -> type and data.
void DumpKey(const platform::registry::Key& key, const std::u16string& path, std::map<std::string, std::string>& out) {
  std::u16string name;
  uint32_t type = 0;
  std::string data;
  for (uint32_t i = 0; key.EnumValue(i, &name, &type, &data) == 0; ++i) {
    out[base::WideToUtf8(path + u"\\" + name)] = std::to_string(type) + ":" + data;
  }
  for (uint32_t i = 0; key.EnumKey(i, &name) == 0; ++i) {
    platform::registry::Key child;
    if (platform::registry::OpenKey(key, name, platform::registry::KEY_READ, &child) == 0) {
      DumpKey(child, path + u"\\" + name, out);
    }
  }
}
std::map<std::string, std::string> Hive(base::RegRoot hive, const char* label) {
  std::map<std::string, std::string> out;
  platform::registry::Key root;
  if (platform::registry::OpenKey(hive, u"", platform::registry::KEY_READ, &root) == 0) {
    DumpKey(root, base::Utf8ToWide(label), out);
  }
  return out;
}

// What a finished install leaves that a user or a peer sees.
struct InstallState {
  std::map<std::string, std::string> files;     // the install folder
  std::map<std::string, std::string> links;     // desktop and start menu
  std::map<std::string, std::string> registry;  // both hives
  std::vector<std::string> stale;               // database journals left behind
};

InstallState ReadState() {
  platform::registry::CloseHives();
  InstallState state;
  state.files = Tree(InstallFolder());
  using namespace platform::special_folders;
  for (const int csidl : {kCsidlDesktopDirectory, kCsidlPrograms}) {
    const auto folder = FolderPath(csidl | kCsidlFlagDontVerify);
    if (!folder) continue;
    for (auto& [k, v] : Tree(*platform::fs::ToHostPath(*folder))) state.links[std::to_string(csidl) + "/" + k] = v;
  }
  for (auto& [k, v] : Hive(HKEY_LOCAL_MACHINE, "HKLM")) state.registry[k] = v;
  for (auto& [k, v] : Hive(HKEY_CURRENT_USER, "HKCU")) state.registry[k] = v;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(DataFolder(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".db-wal") || name.ends_with(".db-shm")) state.stale.push_back(name);
  }
  platform::registry::CloseHives();
  return state;
}

// The root the next run uses (a case may make a fresh one).
fs::path CurrentRoot() { return fs::path(std::getenv("NUVAREL_ROOT")); }

class InstallFaultsTest : public ::testing::Test {
 public:
  void StartBackend(fake_backend::Options options = {}) {
    options.state_dir = CurrentRoot() / "backend";
    std::string error;
    backend_ = fake_backend::FakeBackend::Start(options, &error);
    ASSERT_TRUE(backend_) << error;
    ::setenv("NUVAREL_DEPLOYMENT", backend_->deployment_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NUVAREL_DEPLOYMENT"); }

  // A 7z archive of the test's own, in the root.
  fs::path OwnArchive(const std::string& name, const std::vector<testing_support::ArchiveEntry>& entries) {
    const fs::path path = CurrentRoot() / "own" / (name + ".7z");
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(testing_support::Write7z(path, entries));
    return path;
  }
  // Archive downloads begun (requests for the archives' bytes).
  std::vector<std::string> ArchiveGets() const {
    std::vector<std::string> gets;
    for (const auto& r : backend_->downloads().requests()) {
      if (r.method == "GET" && r.path.starts_with("/components/")) gets.push_back(r.path + " " + r.range);
    }
    return gets;
  }
  // Nothing of the run outside the root (the folders that the hostile
  // archives aim at lie in the root, beside the drive).
  void ExpectNothingOutside(const fs::path& target) { EXPECT_TRUE(fs::is_empty(target)) << "written through a link"; }

  ScopedRoot root_;
  std::unique_ptr<fake_backend::FakeBackend> backend_;
};

// Mounts of this test process's own (the installer it starts inherits
// them): false when it may not mount.
bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
// A file system of `size` at `at`.
bool MountSmallDisk(const fs::path& at, const std::string& size) {
  fs::create_directories(at);
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// The data folder (download and staging folders) on a small disk: a list
// that needs more than it has is refused before any download, with its own
// exit code; an archive that fits but unpacks to more than the disk holds
// fails the unpacking (the writes that found no room are failures), and
// what it wrote is removed.
TEST_F(InstallFaultsTest, ASmallDataDiskNeverEndsInASuccess) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs the right to mount a file system (root)";
  struct Case {
    const char* name;
    int64_t pad;     // incompressible bytes in every archive
    bool big_zeros;  // the client unpacks to far more than its archive
    int exit_code;
    const char* log;
    bool downloads;
  } cases[] = {
      {"the archive does not fit", 7 << 20, false, 10,
       "not enough disk space at C:\\Program Files\\Corvane\\NuvarelData\\Component: ", false},
      {"the archive fits, its unpacking does not", 3 << 20, false, 10,
       "not enough disk space at C:\\Program Files\\Corvane\\NuvarelData\\Component\\client: ", true},
      {"the client unpacks to more than the disk", 0, true, 5, "extract file fail", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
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
}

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
         o.archives["client"] =
             t.OwnArchive("client", ClientEntries({Link("d", "x/../."), Link("c", "d/d/..")}));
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
      return as_nobody ? ReadHostFile(root.drive_c() /
                                      "Users/nobody/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log")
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

// Waits until `ready` holds (polled) or the child ends; false when it ended.
bool WaitFor(platform::process::Process& child, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (child.Wait(std::chrono::milliseconds(2)) == platform::process::WaitResult::kExited) return false;
  }
  return false;
}

// A run killed at any of the moments between its last steps: the next run
// ends with what a clean install leaves (files with their hashes, registry
// values of both hives, the uninstall entry, links) and no stale database
// journal.
TEST_F(InstallFaultsTest, ARunKilledAnywhereIsCompletedByTheNext) {
  auto value_is_set = [](base::RegRoot hive, std::u16string key, std::u16string name) {
    return [=] {
      const bool set = !base::RegReadString(hive, key, name, u"").empty();
      platform::registry::CloseHives();
      return set;
    };
  };
  auto logged = [](std::string text) { return [=] { return Has(Log(), text); }; };
  struct Point {
    const char* name;
    std::function<bool()> reached;
  } points[] = {
      {"after the download", logged("[Download]: download success client")},
      {"after the client's setup", logged("[InstallComps]: install success client")},
      {"during registration", value_is_set(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayName")},
      {"once a version value is written",
       [=] {
         return value_is_set(HKEY_LOCAL_MACHINE, kProductKey, u"Version")() ||
                value_is_set(HKEY_CURRENT_USER, kProductKey, u"Version")();
       }},
      {"after the user's version value", value_is_set(HKEY_CURRENT_USER, kProductKey, u"Version")},
  };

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
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    ScopedRoot root;
    StartBackend();
    auto first = Start({"--mode=2"});
    if (!WaitFor(first, point.reached)) {
      ADD_FAILURE() << "the run ended before the point\n" << Log();
      continue;
    }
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
}

}  // namespace
