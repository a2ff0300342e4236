// Whole silent installs that meet something other than a file where the
// installer or its reporting SDK keeps one: the download's archive and the
// downloader's temporary file, the firewall store's temporary file, the
// SDK's counter file. None may cost the run, hold it, or be thrown away:
// what is no file is set aside, and the run goes on. The built installer
// runs against the fake backend, each case in a fresh root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/deployment/deployment_settings.h"
#include "src/install_faults_fixture.h"
#include "testing/occurrences.h"
#include "testing/odd_files.h"

namespace install_faults {
namespace {

using testing_support::Occurrences;

using testing_support::Odd;

class InstallOddFilesTest : public InstallFaultsTest {
 protected:
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    InstallFaultsTest::TearDown();
  }
  static fs::path ComponentFolder() {
    return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\NuvarelData\\Component");
  }
  static bool EngineInstalled() {
    const bool set = !base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"").empty();
    platform::registry::CloseHives();
    return set;
  }
  // The entries kept beside file under ".corrupt-" names.
  static std::vector<fs::path> KeptBeside(const fs::path& file) {
    std::vector<fs::path> kept;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) {
        kept.push_back(entry.path());
      }
    }
    return kept;
  }
  // Waits for the run's end; a run that is held is killed, and false.
  static bool Ends(platform::process::Process& run, uint32_t* code) {
    if (run.Wait(std::chrono::minutes(3), code) == platform::process::WaitResult::kExited) return true;
    run.Kill();
    run.Wait(std::chrono::seconds(30));
    return false;
  }
};

// A folder, FIFO or link where the client's archive downloads, or where the
// downloader keeps its temporary file, is kept aside as it is: the archive
// is downloaded and installed.
TEST_F(InstallOddFilesTest, WhatIsNoFileWhereTheArchiveDownloadsIsSetAside) {
  for (const char* name : {"client.7z", "client.7z.teemo"}) {
    for (const Odd kind : testing_support::kOddKinds) {
      SCOPED_TRACE(std::string(name) + " as a " + testing_support::Name(kind));
      ScopedRoot root;
      StartBackend();
      const fs::path at = ComponentFolder() / name;
      testing_support::Make(kind, at);
      const fs::file_type type = fs::symlink_status(at).type();
      EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
      EXPECT_TRUE(EngineInstalled()) << Log();
      const std::vector<fs::path> kept = KeptBeside(at);
      ASSERT_EQ(kept.size(), 1u) << Log();
      EXPECT_EQ(fs::symlink_status(kept[0]).type(), type);
      if (kind == Odd::kFolder) {
        EXPECT_TRUE(fs::exists(kept[0] / "inside"));
      }
      backend_.reset();
    }
  }
}

// The firewall store is written through a temporary file beside it: a FIFO
// at that name held the run, with the store's lock, for good. The run's
// last write (its rules removed at the end) meets what was put there once
// the first one is done.
TEST_F(InstallOddFilesTest, AFifoAtTheFirewallStoresTemporaryFileHoldsNoRun) {
  StartBackend();
  auto run = Start({"--mode=2"});
  const fs::path store = CurrentRoot() / "firewall" / "rules.json";
  const bool stored = WaitFor(run, [&] { return ReadHostFile(store).find("\"name\"") != std::string::npos; });
  ASSERT_TRUE(stored) << "the run ended before it stored its rules\n" << Log();
  // At the name the run's own writes once used, and at one of the form
  // they use now: neither is ever opened, so each stays as it is.
  const fs::path planted[] = {store.parent_path() / ("rules.json.tmp-" + std::to_string(run.pid())),
                              store.parent_path() / "rules.json.tmp1"};
  for (const fs::path& at : planted) testing_support::Make(Odd::kFifo, at);
  uint32_t code = 0;
  ASSERT_TRUE(Ends(run, &code)) << Log();
  EXPECT_EQ(code, 0u) << Log();
  EXPECT_TRUE(EngineInstalled());
  for (const fs::path& at : planted) EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at))) << at;
  EXPECT_EQ(ReadHostFile(store).find("\"name\""), std::string::npos) << ReadHostFile(store);
}

// The reporting SDK's counter file in the user's data folder: a FIFO there
// held a thread of the run after the install, on a fresh and on an
// installed root. It is set aside each time, and the run ends.
TEST_F(InstallOddFilesTest, AFifoAtTheSdksCounterFileHoldsNoRun) {
  const fs::path data = CurrentRoot() / "user-data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  StartBackend();
  const deployment::Sdk& sdk = deployment::Get().sdk;
  ASSERT_FALSE(sdk.app_key.empty());
  const fs::path counter = data / "Corvane" / "FarselConfig" / (sdk.app_key + ".ini");
  for (const char* root : {"a fresh root", "an installed root"}) {
    SCOPED_TRACE(root);
    testing_support::Make(Odd::kFifo, counter);
    auto run = Start({"--mode=2"});
    uint32_t code = 0;
    ASSERT_TRUE(Ends(run, &code)) << Log();
    EXPECT_EQ(code, 0u) << Log();
    EXPECT_TRUE(EngineInstalled());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(counter)));
  }
  EXPECT_EQ(KeptBeside(counter).size(), 2u);
}

// The name of the reporting SDK's machine-id share for an executable: its
// name and the FNV-1a hash of its path, as the SDK forms it.
std::string MachineIdShareName(const fs::path& executable) {
  const std::string path = fs::canonical(executable).string();
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(hash));
  return "farsel_machine_id_" + executable.filename().string() + "_" + suffix;
}

// What is no file where the layer's own stores keep a store or a lock, or
// where the reporting SDK keeps its id, locks, counter and profile, is set
// aside with one line in the log naming it: nothing goes without a word.
TEST_F(InstallOddFilesTest, EverySetAsideLeavesOneLineInTheLog) {
  const fs::path data = CurrentRoot() / "user-data";
  const fs::path runtime = CurrentRoot() / "runtime";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  fs::create_directories(runtime);
  StartBackend();
  const std::string key = deployment::Get().sdk.app_key;
  ASSERT_FALSE(key.empty());
  const fs::path counter = data / "Corvane" / "FarselConfig" / (key + ".ini");
  const std::string platform_line = " held no regular file; it is kept as ";
  const std::string sdk_line = "report SDK file not a regular file: ";
  const struct Case {
    const char* name;
    fs::path at;
    bool sdk;  // the reporting SDK's file
  } cases[] = {
      {"the firewall store", CurrentRoot() / "firewall" / "rules.json", false},
      {"the firewall store's lock", CurrentRoot() / "firewall" / "rules.lock", false},
      {"the installer mutex's lock file", CurrentRoot() / "kernel" / "Global" / "NuvarelInstaller.exe.lock", false},
      {"the SDK's machine-id share", runtime / MachineIdShareName(testing_support::InstallerPath()), true},
      {"the SDK's session lock", runtime / ("TFarselClient_" + key + ".lock"), true},
      {"the SDK's counter file", counter, true},
      {"the SDK's counter lock", counter.string() + ".lock", true},
      {"the SDK's profile", data / "Corvane" / "farsel" / "GlobalMgr.db", true},
  };
  for (const Case& c : cases) testing_support::Make(Odd::kFolder, c.at);
  EXPECT_EQ(RunInstaller({"--mode=2"}), 0) << Log();
  const std::string log = Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = c.sdk ? sdk_line + c.at.string() + ", kept as " + c.at.string() + ".corrupt-"
                                   : c.at.string() + platform_line + c.at.string() + ".corrupt-";
    EXPECT_EQ(Occurrences(log, line), 1u) << log;
    EXPECT_EQ(KeptBeside(c.at).size(), 1u);
  }
}

}  // namespace
}  // namespace install_faults
