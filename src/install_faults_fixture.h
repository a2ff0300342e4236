// The fixture of the end-to-end tests of installs that meet trouble: the
// built installer started (and killed) against the fake backend
// (testing/fake_backend), each case in a fresh root, and what a run leaves
// read back from the root: the install folder's tree, the links, both
// registry hives, stale database journals, the log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/base/registry.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/process/process.h"
#include "platform/store/registry.h"
#include "testing/archive_fixture.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_setup.h"
#include "testing/range_server/range_server.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace install_faults {

namespace fs = std::filesystem;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

using testing_support::kProductKey;
using testing_support::kUninstallKey;

inline fs::path InstallFolder() { return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\Nuvarel"); }
inline fs::path DataFolder() { return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\NuvarelData"); }

inline std::string Log() {
  const auto log =
      platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\nuvarel_install.log");
  return log ? ReadHostFile(*log) : std::string();
}
inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The installer `program` with `args`; as a normal user when `normal_user`
// is set: as the user nobody (through setpriv) when this is root.
inline platform::process::Process Start(const std::vector<std::string>& args,
                                        const fs::path& installer = testing_support::InstallerPath(),
                                        bool normal_user = false) {
  std::optional<platform::process::Process> child;
  if (normal_user && ::geteuid() == 0) {
    std::vector<std::string> argv{"--reuid=65534", "--regid=65534", "--clear-groups", "--", installer.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child = testing_support::StartProgram("/usr/bin/setpriv", argv);
  } else {
    child = testing_support::StartProgram(installer, args);
  }
  EXPECT_TRUE(child);
  return std::move(*child);
}

inline int RunInstaller(const std::vector<std::string>& args, bool normal_user = false) {
  auto child = Start(args, testing_support::InstallerPath(), normal_user);
  uint32_t code = 0;
  EXPECT_EQ(child.Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  return static_cast<int>(code);
}

inline testing_support::ArchiveEntry Link(std::string name, std::string target) {
  testing_support::ArchiveEntry e;
  e.kind = testing_support::ArchiveEntry::Kind::kSymlink;
  e.name = std::move(name);
  e.link = std::move(target);
  return e;
}

// The client's fixture folder with the fake setup program, plus `extra`.
inline std::vector<testing_support::ArchiveEntry> ClientEntries(std::vector<testing_support::ArchiveEntry> extra = {}) {
  auto entries = testing_support::EntriesOfFolder(fake_backend::DefaultFixtures() / "client");
  entries.push_back(testing_support::FileEntry("Setup.exe", testing_support::FakeSetupStub(), 0755));
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

// Every file, link and folder below `folder`: relative path -> its MD5
// (files), its target (links) or "dir".
inline std::map<std::string, std::string> Tree(const fs::path& folder) {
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
inline void DumpKey(const platform::registry::Key& key, const std::u16string& path,
                    std::map<std::string, std::string>& out) {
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
inline std::map<std::string, std::string> Hive(base::RegRoot hive, const char* label) {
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

inline InstallState ReadState() {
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

// A file system of `size` at `at` (after testing_support::PrivateMounts),
// its top folder root's and writable by root alone, as a folder the run
// makes (tmpfs would make it sticky and writable by everyone, which ends an
// elevated run at once).
inline bool MountSmallDisk(const fs::path& at, const std::string& size) {
  fs::create_directories(at);
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
}

// The root the next run uses (a case may make a fresh one).
inline fs::path CurrentRoot() { return fs::path(std::getenv("NUVAREL_ROOT")); }

class InstallFaultsTest : public ::testing::Test {
 public:
  void StartBackend(fake_backend::Options options = {}) {
    options.state_dir = CurrentRoot() / "backend";
    std::string error;
    backend_ = fake_backend::FakeBackend::Start(options, &error);
    ASSERT_TRUE(backend_) << error;
    ::setenv("NUVAREL_DEPLOYMENT", backend_->deployment_file().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NUVAREL_DEPLOYMENT");
    ::unsetenv("NUVAREL_TEST_INSTALL_THREAD_WAIT_MS");
  }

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

// The FIFO in the root at which the setup program of GatedClient waits.
inline constexpr char kSetupGate[] = "setup_gate";

// The client's archive, its setup program held at the gate once started.
inline std::vector<testing_support::ArchiveEntry> GatedClient() {
  auto manifest = nlohmann::json::parse(ReadHostFile(fake_backend::DefaultFixtures() / "client" / "fake_setup.json"));
  manifest["wait_for"] = kSetupGate;
  std::vector<testing_support::ArchiveEntry> entries;
  for (auto& e : ClientEntries()) {
    if (e.name != "fake_setup.json") entries.push_back(std::move(e));
  }
  entries.push_back(testing_support::FileEntry("fake_setup.json", manifest.dump()));
  return entries;
}

// Waits until `ready` holds (polled) or the child ends; false when it ended.
inline bool WaitFor(platform::process::Process& child, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (child.Wait(std::chrono::milliseconds(2)) == platform::process::WaitResult::kExited) return false;
  }
  return false;
}

// Lets the setup program waiting at the gate go on; false when the run
// ended first.
inline bool OpenGate(platform::process::Process& run) {
  const fs::path gate = CurrentRoot() / kSetupGate;
  return WaitFor(run, [&] {
    // Only a reader at the other end lets this open succeed.
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

// Why this process cannot stand in for sudo, which starts the installer as
// root with the login user's uid in SUDO_UID; empty when it can.
inline std::string CannotRunElevated() {
  if (::geteuid() != 0) return "needs root";
  std::ifstream f("/proc/self/loginuid");
  std::string loginuid;
  if (f && std::getline(f, loginuid) && !loginuid.empty() && loginuid != "4294967295") {
    return "the login uid of this process is fixed (" + loginuid + "); a child cannot be the user's";
  }
  return {};
}

}  // namespace install_faults
