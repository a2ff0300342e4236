// The install stage against real archives (written in the test) holding the
// fake setup program (testing/fake_setup), on a fresh machine root: what is
// unpacked, which setup programs run with which arguments, the registry
// values, the main version file, the events and log lines of each failure.
#include "src/impl/install_stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <ios>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/hash.h"
#include "common/base/registry.h"
#include "common/base/uninstall_entry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "common/sqlite/oem_table.h"
#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "platform/process/process_stop.h"
#include "platform/system/disks.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/verified_archive.h"
#include "testing/archive_fixture.h"
#include "testing/fake_setup.h"
#include "testing/occurrences.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/wait_until.h"

namespace {

using testing_support::Occurrences;

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ArchiveEntry;
using testing_support::FileEntry;
using testing_support::ReadHostFile;

using testing_support::kClientKey;
using testing_support::kProductKey;
constexpr char kClientVersion[] = "3.1.0.0";

// The job with its stage steps reachable.
class StageJob : public Install {
 public:
  StageJob() : Install(std::weak_ptr<IInstallNotify>()) {
    retry_sleeper_ = [](std::chrono::milliseconds) {};
  }
  void SetComponents(std::vector<data::Component> list) { components_ = std::move(list); }
  void SetFromOemCache(bool on) { from_oem_cache_ = on; }
  void SetRetrySleeper(base::RetrySleeper sleeper) { retry_sleeper_ = std::move(sleeper); }
  using InstallImpl::ExecuteSetup;
  using InstallImpl::ReleaseUnzipTool;
  using InstallImpl::UnzipComponent;
  using InstallImpl::VerifyArchive;
};

// What a component archive holds besides the fake setup program.
struct Spec {
  Spec(std::string n, int32_t t, int e = 0, bool f = true, std::vector<ArchiveEntry> x = {})
      : name(std::move(n)), type(t), exit_code(e), client_files(f), extra(std::move(x)) {}
  std::string name;
  int32_t type = kComponentZornRuntime;
  int exit_code = 0;
  bool client_files = true;  // the client's three files (client only)
  std::vector<ArchiveEntry> extra;
  int raise = 0;         // a signal the setup program raises on itself
  std::string wait_for;  // a FIFO in the root the setup program reads first
};

class InstallStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("stage_test", std::ios_base::trunc);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_directory = u"C:\\Program Files\\Nuvarel";
    config.data_directory = u"C:\\NuvarelData";
    config.component_directory = u"C:\\NuvarelData\\Component";
    config.install_config.nuvarel_main_version = "3.1.0.7";
    config.install_config.channel_id = 77;
    config.SetExperimentId("exp-1");
    ASSERT_TRUE(platform::fs::CreateDirectories(config.component_directory));
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
  }

  static fs::path Host(std::u16string_view path) { return *platform::fs::ToHostPath(path); }
  static fs::path Downloads() { return Host(u"C:\\NuvarelData\\Component"); }
  static fs::path Staging(const std::string& name) { return Downloads() / name; }

  // Writes name.7z into the download folder and answers its list entry.
  data::Component Make(const Spec& spec) {
    json manifest{{"exit_code", spec.exit_code}};
    if (spec.raise != 0) manifest["raise"] = spec.raise;
    if (!spec.wait_for.empty()) manifest["wait_for"] = spec.wait_for;
    std::vector<ArchiveEntry> entries = {FileEntry("Setup.exe", testing_support::FakeSetupStub(), 0755)};
    if (spec.type == kComponentClient) {
      const std::string bin = std::string("payload/Application/") + kClientVersion + "/";
      for (const char* f : {"NuvarelStore.exe", "Nuvarel.exe"}) entries.push_back(FileEntry(bin + f, f));
      for (const char* f : {"NuvarelLauncher.exe", "Uninstall.exe"}) {
        entries.push_back(FileEntry(std::string("payload/Application/") + f, f));
      }
      if (spec.client_files) {
        for (const char* f : {"NuvarelLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"}) {
          entries.push_back(FileEntry(f, f));
        }
      }
      manifest["install_to"] = "";
      manifest["values"] = json::array({{{"hive", "HKLM"},
                                         {"key", "SOFTWARE\\Corvane\\Nuvarel\\Nuvarel"},
                                         {"name", "Version"},
                                         {"text", kClientVersion}}});
    } else {
      entries.push_back(FileEntry("payload/" + spec.name + ".dat", spec.name));
    }
    entries.push_back(FileEntry("fake_setup.json", manifest.dump()));
    entries.insert(entries.end(), spec.extra.begin(), spec.extra.end());
    const fs::path archive = Downloads() / (spec.name + ".7z");
    EXPECT_TRUE(testing_support::Write7z(archive, entries, /*store=*/true));
    data::Component c;
    c.name = spec.name;
    c.type = spec.type;
    c.version = "1.2." + std::to_string(spec.type);
    c.url = "https://cdn.example/" + spec.name + ".7z";
    c.size = fs::file_size(archive);
    c.md5 = base::FileMd5Hex(platform::fs::ToWindowsPath(archive));
    return c;
  }

  // The fake setup program's starts, in order: its folder's name and its
  // arguments.
  std::vector<std::pair<std::string, std::vector<std::string>>> SetupCalls() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    std::ifstream in(root_.path() / "fake_setup_calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const json j = json::parse(line);
      const std::string program = j["program"];
      // "C:\NuvarelData\Component\<name>\Setup.exe"
      const auto end = program.rfind('\\');
      const auto begin = program.rfind('\\', end - 1);
      calls.emplace_back(program.substr(begin + 1, end - begin - 1), j["args"].get<std::vector<std::string>>());
    }
    return calls;
  }

  static std::vector<nuvarel_report::Params> Errors() {
    std::vector<nuvarel_report::Params> out;
    for (const auto& e : nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_error")) out.push_back(e.params);
    return out;
  }
  // The "installer_stage" events as "type:begin:error_code".
  static std::vector<std::string> StageEvents() {
    std::vector<std::string> out;
    for (const auto& e : nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_stage")) {
      out.push_back(e.params.at("type") + ":" + e.params.at("begin") + ":" + e.params.at("error_code"));
    }
    return out;
  }

  std::string Log() {
    Logger::GetInstance()->Stop();
    return ReadHostFile(Host(Logger::GetInstance()->log_path()));
  }

  testing_support::ScopedRoot root_;
  StageJob job_;
};

TEST_F(InstallStageTest, InstallsEveryComponentAndCompletesTheEngine) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.client_type = -1;
  job_.SetComponents({Make({"client", kComponentClient}), Make({"box", kComponentBox}),
                      Make({"image", kComponentImage}), Make({"zorn", kComponentZornRuntime})});
  // A stale staging folder from an earlier run is gone before unpacking.
  fs::create_directories(Staging("client") / "old");
  testing_support::WriteHostFile(Staging("client") / "old" / "stale.txt", "stale");
  oem::OemTable().Set({oem::ClientUpdateInfoKey(77), "{}", false, ""});
  job_.SetFromOemCache(true);

  ASSERT_EQ(job_.InstallStageImpl(), kInstSuccess);

  // Unpacked, stale files gone; the box neither unpacked nor set up.
  EXPECT_EQ(ReadHostFile(Staging("client") / "resources/icon/apk.ico"), "resources/icon/apk.ico");
  EXPECT_FALSE(fs::exists(Staging("client") / "old"));
  EXPECT_FALSE(fs::exists(Staging("box")));
  const auto calls = SetupCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "client");
  EXPECT_EQ(calls[1].first, "image");
  EXPECT_EQ(calls[2].first, "zorn");
  const std::vector<std::string> args = {
      "--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"};
  EXPECT_EQ(calls[0].second, args);
  EXPECT_EQ(StageEvents(), (std::vector<std::string>{"1:1:0", "1:0:0", "3:1:0", "3:0:0", "4:1:0", "4:0:0"}));
  EXPECT_TRUE(Errors().empty());

  // Registry values.
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u""), u"C:\\Program Files\\Nuvarel");
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"NuvarelData", u""), u"C:\\NuvarelData");
  EXPECT_EQ(base::RegReadQword(HKEY_CURRENT_USER, kClientKey, u"BrandCode", 9), 0u);
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"ClientType", 9), 0u);  // an image is listed
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"ExperimentId", u""), u"exp-1");
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u""), u"3.1.0.7");
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, u"Version", u""), u"3.1.0.7");
  const std::u16string settings = MultiInst::GetInstance().GetStoreSettingsKey();
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, settings, u"NuvarelAutoStartSwitch", 9), 1u);
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, settings, u"AppStoreAutoStartSwitch", 9), 1u);
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"OemCounter", 0), 1u);
  EXPECT_FALSE(oem::OemTable().Get(oem::ClientUpdateInfoKey(77)));
  platform::registry::Key uninstall;
  EXPECT_EQ(platform::registry::OpenKey(HKEY_LOCAL_MACHINE, std::u16string(base::kUninstallKeyPrefix) + u"Nuvarel", 0,
                                        &uninstall),
            0);

  // The main version file, and start-up's installed checks now pass.
  EXPECT_EQ(ReadHostFile(Host(u"C:\\Program Files\\Nuvarel\\Application\\3.1.0.0\\MAIN_VERSION")), "3.1.0.7");
  EXPECT_TRUE(GlobalConfig::CheckEngineInstalled());
  EXPECT_EQ(config.GetCurrentComponent(), "");

  const std::string log = Log();
  for (const char* line :
       {"[InstallStageImpl]: set pre registery success", "[InstallComps]: start install box, 1.2.2",
        "[InstallComps]: install success box", "[InstallComponent]: extract file success",
        "[InstallComponent]: execute setup success", "[SetNuvarelRegisteryPost]: SetMainVersion: 3.1.0.7",
        "[InstallStageImpl]: set post registery success"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The main version is the stage's last write: while it is being written
// (the wait between its two values, where a killed run stops) everything
// else of the engine is already there, so the installed check never finds
// an engine without its registration.
TEST_F(InstallStageTest, TheMainVersionIsWrittenAfterEverythingElse) {
  job_.SetComponents({Make({"client", kComponentClient})});
  const std::u16string settings = MultiInst::GetInstance().GetStoreSettingsKey();
  std::vector<std::string> missing;
  int waits = 0;
  job_.SetRetrySleeper([&](std::chrono::milliseconds) {
    if (waits++ > 0) return;
    if (base::RegReadString(HKEY_LOCAL_MACHINE, std::u16string(base::kUninstallKeyPrefix) + u"Nuvarel",
                            u"DisplayVersion", u"") != u"3.1.0.7") {
      missing.push_back("uninstall entry");
    }
    if (base::RegReadString(HKEY_CLASSES_ROOT, u"Nuvarel", u"URL Protocol", u"").empty()) missing.push_back("protocol");
    if (base::RegReadQword(HKEY_LOCAL_MACHINE, settings, u"NuvarelAutoStartSwitch", 9) == 9) {
      missing.push_back("auto-start switch");
    }
    if (base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"OemCounter", 0) == 0) missing.push_back("OEM counter");
    if (GlobalConfig::CheckEngineInstalled()) missing.push_back("(already counts as installed)");
  });
  ASSERT_EQ(job_.InstallStageImpl(), kInstSuccess);
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_TRUE(GlobalConfig::CheckEngineInstalled());
}

TEST_F(InstallStageTest, SetupOptionsTable) {
  struct Case {
    int32_t type;
    bool engine_target;
    bool auto_start;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {kComponentClient,
       false,
       true,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}},
      {kComponentClient,
       true,
       true,
       {"--install", "1", "--install-engine", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link",
        "1"}},
      {kComponentImage,
       true,
       true,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}},
      {kComponentImage,
       false,
       false,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "", "--no-create-start-menu-link",
        "1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupArguments(c.type, c.engine_target, c.auto_start), c.args) << c.type << c.engine_target;
  }
  // The program gets them as separate arguments, the empty value included.
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.auto_start_market = 0;
  config.control_flags.Set(ControlFlags::kIsRelateEngine, true);
  job_.SetComponents({Make({"client", kComponentClient}), Make({"zorn", kComponentZornRuntime})});
  ASSERT_EQ(job_.InstallStageImpl(), kInstSuccess);
  const auto calls = SetupCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, SetupArguments(kComponentClient, true, false));
  EXPECT_EQ(calls[1].second, SetupArguments(kComponentZornRuntime, true, false));
  const std::u16string settings = MultiInst::GetInstance().GetStoreSettingsKey();
  EXPECT_EQ(base::RegReadQword(HKEY_LOCAL_MACHINE, settings, u"NuvarelAutoStartSwitch", 9), 0u);
}

TEST_F(InstallStageTest, InstallOnlyRunWithoutArchivesFailsAfterThreeAttempts) {
  data::Component client;
  client.name = "client";
  client.type = kComponentClient;
  client.md5 = "0123456789ABCDEF0123456789ABCDEF";
  job_.SetComponents({client});
  EXPECT_EQ(job_.InstallStageImpl(), kInstExtraction);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error_code"), "5");
  EXPECT_EQ(errors[0].at("detail_code_0"), "2");  // no such file
  EXPECT_NE(errors[0].at("error_message").find("client.7z"), std::string::npos);
  EXPECT_EQ(StageEvents(), (std::vector<std::string>{"1:1:0", "1:0:5"}));
  EXPECT_EQ(GlobalConfig::GetInstance().GetCurrentComponent(), "client");
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[UnzipComponent]: extract file fail, error code: 2"), 3u);
  EXPECT_NE(log.find("install component failed: client, , err=5"), std::string::npos);
  EXPECT_NE(log.find("[InstallStageImpl]: install comps fail 5"), std::string::npos);
}

TEST_F(InstallStageTest, FailuresOfOtherComponentsDoNotStopTheStage) {
  GlobalConfig::GetInstance().install_ui = 1;  // archives are deleted after each pass
  data::Component bad_md5 = Make({"image", kComponentImage});
  bad_md5.md5 = "00000000000000000000000000000000";
  data::Component bad_name = Make({"other", kComponentZornRuntime});
  bad_name.name = "../other";
  job_.SetComponents({Make({"client", kComponentClient}), Make({"zorn", kComponentZornRuntime, 3}), bad_md5, bad_name,
                      Make({"kb", kComponentKnowledgebase})});
  EXPECT_EQ(job_.InstallStageImpl(), kInstSuccess);

  // The failing setup ran; the wrong archive was neither unpacked nor set
  // up; the bad name never became a path.
  std::vector<std::string> started;
  for (const auto& call : SetupCalls()) started.push_back(call.first);
  EXPECT_EQ(started, (std::vector<std::string>{"client", "zorn", "kb"}));
  EXPECT_FALSE(fs::exists(Staging("image")));
  EXPECT_TRUE(fs::exists(Downloads() / "other.7z"));
  EXPECT_EQ(StageEvents(), (std::vector<std::string>{"1:1:0", "1:0:0", "4:1:0", "4:0:3", "3:1:0", "3:0:7", "4:1:0",
                                                     "4:0:5", "13:1:0", "13:0:0"}));
  std::vector<std::string> codes;
  for (const auto& e : Errors()) codes.push_back(e.at("error_code") + "/" + e.at("detail_code_0"));
  EXPECT_EQ(codes, (std::vector<std::string>{"3/3", "7/0", "5/0"}));
  for (const char* name : {"client", "zorn", "image", "kb"}) {
    EXPECT_FALSE(fs::exists(Downloads() / (std::string(name) + ".7z"))) << name;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("[ExecuteSetup]: execute setup fail, code: 3"), std::string::npos);
  EXPECT_NE(log.find("install component failed: zorn, 1.2.4, err=3"), std::string::npos);
  EXPECT_NE(log.find("install success zorn"), std::string::npos);
  EXPECT_NE(log.find("invalid component name: ../other"), std::string::npos);
}

// A setup program that a signal ended while the run's stop was requested,
// or while the stop was on its way (the same Ctrl-C or log-out reached it
// first), was stopped with the run: the stage ends as stopped, reports no
// failure and sets up nothing more. One that exited with 128 + a signal
// failed, stop or not.
TEST_F(InstallStageTest, ASetupProgramEndedByTheStopsSignalStopsTheStage) {
  struct Case {
    const char* label;
    int raise;
    int exit_code;
    bool stop_before;  // else: once the program has started
    InstErrorCode code;
    std::vector<std::string> setups;
    std::vector<std::string> errors;
  } cases[] = {
      {"SIGTERM, the stop requested", SIGTERM, 0, true, kInstCancelled, {"zorn"}, {}},
      {"SIGINT, the stop on its way", SIGINT, 0, false, kInstCancelled, {"zorn"}, {}},
      {"exit 130, the stop requested", 0, 130, true, kInstSuccess, {"zorn", "client"}, {"3/130"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root_.path() / "fake_setup_calls.jsonl");
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    Spec zorn("zorn", kComponentZornRuntime, c.exit_code);
    zorn.raise = c.raise;
    job_.SetComponents({Make(zorn), Make({"client", kComponentClient})});
    if (c.stop_before) platform::RequestProcessStop();
    std::thread stopper([&] {
      if (c.stop_before) return;
      // The program has started once its line is in the calls file.
      const fs::path calls = root_.path() / "fake_setup_calls.jsonl";
      std::error_code ec;
      EXPECT_TRUE(
          testing_support::WaitUntil([&] { return fs::file_size(calls, ec) > 0 && !ec; }, std::chrono::minutes(2)));
      platform::RequestProcessStop();
    });
    EXPECT_EQ(job_.InstallStageImpl(), c.code);
    stopper.join();
    platform::ResetProcessStopForTesting();

    std::vector<std::string> started;
    for (const auto& call : SetupCalls()) started.push_back(call.first);
    EXPECT_EQ(started, c.setups);
    std::vector<std::string> codes;
    for (const auto& e : Errors()) codes.push_back(e.at("error_code") + "/" + e.at("detail_code_0"));
    EXPECT_EQ(codes, c.errors);
    // The setup program's pass ends with the stop's code, or its failure's.
    const std::vector<std::string> stages = StageEvents();
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[1], c.code == kInstCancelled ? "4:0:102" : "4:0:3");
    EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"none") == u"none",
              c.code == kInstCancelled);
  }
}

TEST_F(InstallStageTest, ClientFailuresStopTheStage) {
  struct Case {
    const char* label;
    Spec client;
    bool wrong_md5;
    InstErrorCode code;
    // The download stage checked the archive, then its bytes changed.
    bool changed_after_check = false;
  };
  const std::vector<Case> cases = {
      {"setup exits 7", {"client", kComponentClient, 7}, false, kInstSetupProgram},
      {"launcher missing", {"client", kComponentClient, 0, false}, false, kInstIntegrity},
      {"wrong md5", {"client", kComponentClient}, true, kInstMd5},
      {"changed after the download stage checked it", {"client", kComponentClient}, false, kInstMd5, true},
      {"climbing entry",
       {"client", kComponentClient, 0, true, {FileEntry("../escaped.txt", "x")}},
       false,
       kInstExtraction},
      {"absolute entry",
       {"client", kComponentClient, 0, true, {FileEntry((Downloads() / "escaped.txt").string(), "x")}},
       false,
       kInstExtraction},
      {"escaping link",
       {"client", kComponentClient, 0, true, {[] {
          ArchiveEntry link;
          link.kind = ArchiveEntry::Kind::kSymlink;
          link.name = "resources/up";
          link.link = "../../escaped.txt";
          return link;
        }()}},
       false,
       kInstExtraction},
  };
  // With the SDK's install pop-up a finished pass deletes its archive; a
  // failed client pass keeps it.
  GlobalConfig::GetInstance().install_ui = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root_.path() / "fake_setup_calls.jsonl");
    data::Component client = Make(c.client);
    if (c.wrong_md5) client.md5 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    if (c.changed_after_check) {
      const std::u16string archive = platform::fs::ToWindowsPath(Downloads() / "client.7z");
      const platform::UniqueFd hashed(platform::fs::Open(archive, O_RDONLY));
      verified_archive::Remember(archive, client.md5, hashed.get(), verified_archive::IdentityBeforeHash(hashed.get()));
      std::ofstream(Downloads() / "client.7z", std::ios::binary | std::ios::app) << 'x';
    }
    job_.SetComponents({client, Make({"zorn", kComponentZornRuntime})});
    EXPECT_EQ(job_.InstallStageImpl(), c.code);
    // The components after the client are left alone; nothing lands
    // outside the staging folder.
    for (const auto& call : SetupCalls()) EXPECT_EQ(call.first, "client");
    EXPECT_FALSE(fs::exists(Staging("zorn")));
    EXPECT_TRUE(fs::exists(Downloads() / "client.7z"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Downloads() / "escaped.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Downloads().parent_path() / "escaped.txt")));
  }
}

// The archive unpacked is the one whose MD5 was checked: whatever comes to
// stand at its path between the check and the unpacking (a FIFO nobody
// writes, another valid archive, a link to one, nothing) is never read, and
// nothing waits on it. The steps are called one by one, the swap between.
TEST_F(InstallStageTest, WhatIsUnpackedIsTheArchiveThatWasChecked) {
  const fs::path path = Downloads() / "zorn.7z";
  const fs::path other = Downloads() / "other.7z";
  struct Case {
    const char* label;
    std::function<void()> swap;
  } cases[] = {
      {"a FIFO",
       [&] {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"another archive renamed over it", [&] { fs::rename(other, path); }},
      {"a link to another archive",
       [&] {
         fs::remove(path);
         fs::create_symlink(other, path);
       }},
      {"nothing", [&] { fs::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(Staging("zorn"));
    fs::remove(path);
    const data::Component zorn = Make({"zorn", kComponentZornRuntime});  // payload/zorn.dat holds "zorn"
    ASSERT_TRUE(testing_support::Write7z(
        other, {FileEntry("Setup.exe", "other"), FileEntry("payload/zorn.dat", "not the archive checked")}, true));

    ComponentArchive archive;
    ASSERT_TRUE(job_.VerifyArchive(zorn, &archive));
    c.swap();
    const std::u16string staging = u"C:\\NuvarelData\\Component\\zorn";
    auto unpacked = std::async(std::launch::async, [&] { return job_.UnzipComponent(zorn, staging, archive); });
    if (unpacked.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the unpacking waits on what stands at the archive's path";
      // Let a reader held by the FIFO go (a writer that comes and goes
      // gives it the end of the file), and leave nothing there to wait on.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      fs::remove(path);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(unpacked.get());
    EXPECT_EQ(ReadHostFile(Staging("zorn") / "payload/zorn.dat"), "zorn");
    EXPECT_EQ(ReadHostFile(Staging("zorn") / "fake_setup.json"), "{\"exit_code\":0}");
  }
}

// The setup program starts only from a staged tree nobody but the run's user
// may change: when its input, a folder of it, the program or the staging
// folder itself is writable by others or another user's (nobody, 65534),
// the component fails with one line naming the entry and who may change it,
// and the program is not started.
TEST_F(InstallStageTest, TheSetupProgramStartsOnlyFromATreeOnlyItsUserMayChange) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* label;
    const char* entry;  // below the staging folder; "" is the folder itself
    int mode;           // the mode given, or -1: nobody's instead
    const char* who;    // in the line
  } cases[] = {
      {"its input writable by everyone", "fake_setup.json", 0666, "everyone may change it"},
      {"its input another user's", "fake_setup.json", -1, "(65534) may change it"},
      {"a folder it copies writable by its group", "payload", 0775, "the group"},
      {"a folder it copies another user's", "payload", -1, "(65534) may change it"},
      {"the program writable by everyone", "Setup.exe", 0757, "everyone may change it"},
      {"the staging folder writable by everyone", "", 0777, "everyone may change it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.mode < 0 && !root) continue;  // only root gives an entry to another user
    fs::remove(root_.path() / "fake_setup_calls.jsonl");
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    const data::Component zorn = Make({"zorn", kComponentZornRuntime});
    const std::u16string staging = u"C:\\NuvarelData\\Component\\zorn";
    ComponentArchive archive;
    ASSERT_TRUE(job_.VerifyArchive(zorn, &archive));
    ASSERT_TRUE(job_.UnzipComponent(zorn, staging, archive));
    const fs::path entry = std::string(c.entry).empty() ? Staging("zorn") : Staging("zorn") / c.entry;
    if (c.mode < 0) {
      ASSERT_EQ(::lchown(entry.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chmod(entry.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    EXPECT_EQ(job_.ExecuteSetup(zorn, staging), kInstSetupProgram);
    EXPECT_TRUE(SetupCalls().empty());
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("error_code"), "3");
    const std::string line = errors[0].at("error_message");
    EXPECT_EQ(line.rfind(entry.string() + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(c.who), std::string::npos) << line;
  }
  // The same tree, left as it was unpacked, is set up.
  fs::remove_all(Staging("zorn"));
  const data::Component zorn = Make({"zorn", kComponentZornRuntime});
  const std::u16string staging = u"C:\\NuvarelData\\Component\\zorn";
  ComponentArchive archive;
  ASSERT_TRUE(job_.VerifyArchive(zorn, &archive));
  ASSERT_TRUE(job_.UnzipComponent(zorn, staging, archive));
  EXPECT_EQ(job_.ExecuteSetup(zorn, staging), kInstSuccess);
  EXPECT_EQ(SetupCalls().size(), 1u);
}

TEST_F(InstallStageTest, DefaultMainVersionFailsAfterEverySetup) {
  GlobalConfig::GetInstance().install_config.nuvarel_main_version = "1.0.0.0";
  job_.SetComponents({Make({"client", kComponentClient}), Make({"zorn", kComponentZornRuntime})});
  EXPECT_EQ(job_.InstallStageImpl(), kInstRegistry);
  EXPECT_EQ(SetupCalls().size(), 2u);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error_code"), "4");
  EXPECT_EQ(errors[0].at("error_message"), "main version error");
  EXPECT_EQ(errors[0].at("error_message_1"), "1.0.0.0");
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"none"), u"none");
  EXPECT_NE(Log().find("[InstallStageImpl]: set post registery fail"), std::string::npos);
}

// A registry write after the setup programs that fails (the machine's hive
// read-only from the last setup program on) ends the stage with the
// registry's code, the engine not counted as installed, also though the
// main version itself could be written (the hive writable again by then).
TEST_F(InstallStageTest, ARegistryWriteOfTheRegistrationThatFailsEndsTheStageWith4) {
  const fs::path hive = platform::registry::HiveFile(platform::registry::Root::kLocalMachine);
  const fs::path gate = root_.path() / "last_setup_gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Spec last("zorn", kComponentZornRuntime);
  last.wait_for = gate.filename().string();
  job_.SetComponents({Make({"client", kComponentClient}), Make(last)});
  job_.SetRetrySleeper([&](std::chrono::milliseconds) { ::chmod(hive.c_str(), 0644); });
  auto stage = std::async(std::launch::async, [&] { return job_.InstallStageImpl(); });
  // The last setup program waits at its gate: the hive is made read-only,
  // then the gate is opened.
  int writer = -1;
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  EXPECT_EQ(::chmod(hive.c_str(), 0444), 0);
  if (writer >= 0) ::close(writer);
  const InstErrorCode code = stage.get();
  ::chmod(hive.c_str(), 0644);
  EXPECT_EQ(code, kInstRegistry);
  EXPECT_EQ(SetupCalls().size(), 2u);
  EXPECT_FALSE(GlobalConfig::CheckEngineInstalled());
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"none"), u"none");
}

TEST_F(InstallStageTest, ArchiveLibraryThatCannotBeWrittenFailsWith8) {
  // A folder where the library file goes: it is never replaced.
  const fs::path library = Host(GetProductTempPath(kTempInstallResources)) / "7za.dll";
  fs::create_directories(library);
  job_.SetComponents({Make({"client", kComponentClient})});
  EXPECT_EQ(job_.InstallStageImpl(), kInstArchiveLibrary);
  EXPECT_TRUE(SetupCalls().empty());
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error_code"), "8");
  EXPECT_EQ(errors[0].at("detail_code_0"), "5");
  EXPECT_EQ(errors[0].at("error_message"), "7za.dll");
  // The registry before unpacking stays.
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u""), u"C:\\Program Files\\Nuvarel");
  const std::string log = Log();
  EXPECT_NE(log.find("[ReleaseUnzipTool]: ReleaseRC false, file path: 7za.dll, native code: 5"), std::string::npos);
  EXPECT_NE(log.find("[InstallStageImpl]: release 7za fail"), std::string::npos);

  fs::remove(library);
  EXPECT_TRUE(job_.ReleaseUnzipTool());
  EXPECT_FALSE(ReadHostFile(library).empty());
}

TEST(ComponentNames, OnlyPlainNamesBecomePaths) {
  for (const char* good : {"client", "Nuvarel-3.1_x64.full", "a", "..a", "a.."}) {
    EXPECT_TRUE(IsValidComponentName(good)) << good;
  }
  const std::string longest(64, 'n');
  EXPECT_TRUE(IsValidComponentName(longest));
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string(65, 'n'), std::string("a/b"),
        std::string("a\\b"), std::string("C:x"), std::string("a b"), std::string("名"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsValidComponentName(bad)) << bad;
  }
}

// What a component may unpack to is what the staging folder's disk can
// take, however small its archive: the drive's free space (pinned here),
// not a multiple of the archive.
TEST(UnpackBound, IsTheFreeSpaceOfTheStagingFoldersDisk) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(platform::disks::Drive(u'C')) << "lays out drive C:";
  const std::u16string staging = u"C:\\Program Files\\Corvane\\NuvarelData\\Component\\client";
  constexpr uint64_t kTiB = 1ull << 40;
  root.WriteMachineJson({{"drives", {{"C", {{"free_bytes", 3 * kTiB}}}}}});
  EXPECT_EQ(UnpackedSizeBound(staging), 3 * kTiB);
  root.WriteMachineJson({{"drives", {{"C", {{"free_bytes", 5000}}}}}});
  EXPECT_EQ(UnpackedSizeBound(staging), 5000u);
  // A disk whose free space cannot be read bounds nothing: the disk's own
  // refusal ends the unpacking.
  root.WriteMachineJson({{"drives", {{"C", {{"free_bytes", nullptr}}}}}});
  EXPECT_EQ(UnpackedSizeBound(staging), ~0ull);
}

}  // namespace

namespace {

// The clean-up after a failed download: both product keys go, unless an
// installed but incomplete engine is there (each case in its own process,
// as start-up decides that once).
class DeleteProductKeysTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeleteProductKeysTest, RemovesBothKeysUnlessAnIncompleteEngineIsThere) {
  const bool incomplete_engine = GetParam();
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  ASSERT_TRUE(MultiInst::GetInstance().SetInstallPath(u"C:\\Nuvarel"));
  EXPECT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kProductKey, u"Version", u"x"));
  if (incomplete_engine) {
    // Main and client versions set, the client's programs there, the store
    // UI library missing while the version needs it.
    EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"3.1.0.7"));
    EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kClientKey, u"Version", u"3.1.0.0"));
    for (const char16_t* f : {u"NuvarelStore.exe", u"Nuvarel.exe"}) {
      const std::u16string path = std::u16string(u"C:\\Nuvarel\\Application\\3.1.0.0\\") + f;
      ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\Nuvarel\\Application\\3.1.0.0"));
      ASSERT_TRUE(platform::fs::WriteFileAtomic(path, "x"));
    }
    ASSERT_TRUE(GlobalConfig::IsPartiallyInstalled());
  }
  StageJob job;
  job.DeleteProductKeys();
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u"gone") == u"gone",
            !incomplete_engine);
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, kProductKey, u"Version", u"gone") == u"gone", !incomplete_engine);
}

INSTANTIATE_TEST_SUITE_P(Engine, DeleteProductKeysTest, ::testing::Bool());

}  // namespace
