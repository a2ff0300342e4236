// Whole installs: the built installer against the fake backend
// (testing/fake_backend), each in a fresh root. What a run leaves is read
// back from the root: files, registry values, the fake setup program's
// starts, the log and the backend's requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "common/base/named_mutex.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process.h"
#include "src/global_config.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/occurrences.h"
#include "testing/range_server/range_server.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"
#include "testing/xvfb.h"

namespace {

using testing_support::Occurrences;

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;

using testing_support::kProductKey;
using testing_support::kUninstallKey;

class InstallRunTest : public ::testing::Test {
 protected:
  void StartBackend(fake_backend::Options options = {}) {
    options.state_dir = root_.path() / "backend";
    std::string error;
    backend_ = fake_backend::FakeBackend::Start(options, &error);
    ASSERT_TRUE(backend_) << error;
    // Children take every NUVAREL_ variable of ours.
    ::setenv("NUVAREL_DEPLOYMENT", backend_->deployment_file().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NUVAREL_DEPLOYMENT"); }

  // The installer's own environment (NUVAREL_DEPLOYMENT among its settings),
  // plus the sanitizers' settings of the test (their suppressions cover the
  // GTK libraries a window run loads) and its choice of no accessibility
  // bridge.
  static platform::process::Process Start(const std::vector<std::string>& args,
                                          const fs::path& program = testing_support::InstallerPath()) {
    auto child = testing_support::StartProgram(program, args);
    EXPECT_TRUE(child);
    return std::move(*child);
  }
  static int Run(const std::vector<std::string>& args, const fs::path& program = testing_support::InstallerPath()) {
    auto child = Start(args, program);
    uint32_t code = 0;
    // Only a bound on a hang: longer than any wait of the program's own.
    EXPECT_EQ(child.Wait(std::chrono::minutes(5), &code), platform::process::WaitResult::kExited);
    return static_cast<int>(code);
  }

  // Runs the installer as Run does, its standard error into *err.
  int RunCapturingErrors(const std::vector<std::string>& args, std::string* err) {
    const fs::path file = root_.path() / "stderr.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::vector<std::string> argv{testing_support::InstallerPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::SpawnOptions options;
    options.environment = testing_support::ChildEnvironment();
    options.stderr_fd = fd;
    auto child = platform::process::Spawn(testing_support::InstallerPath(), argv, options);
    ::close(fd);
    uint32_t code = 0;
    EXPECT_TRUE(child);
    // Only a bound on a hang: longer than any wait of the program's own.
    if (child && child->Wait(std::chrono::minutes(5), &code) != platform::process::WaitResult::kExited) {
      ADD_FAILURE() << "the run did not end";
      child->Kill();
      child->Wait(std::chrono::seconds(30));
    }
    *err = ReadHostFile(file);
    return static_cast<int>(code);
  }

  static std::string Log() {
    const auto log =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\nuvarel_install.log");
    return log ? ReadHostFile(*log) : std::string();
  }
  // The fake setup program's starts: program and arguments, in order.
  std::vector<json> SetupCalls() const {
    std::vector<json> calls;
    std::ifstream in(root_.path() / "fake_setup_calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }
  size_t WebRequests(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : backend_->web_api().Requests()) n += r.path == path;
    return n;
  }
  static std::u16string Reg(base::RegRoot hive, std::u16string_view key, std::u16string_view name) {
    return base::RegReadString(hive, key, name, u"");
  }
  static fs::path InstallFolder() { return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\Nuvarel"); }
  static fs::path ComponentFolder() {
    return *platform::fs::ToHostPath(u"C:\\Program Files\\Corvane\\NuvarelData\\Component");
  }
  // Texts that must appear in the log, each after the one before.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& text : texts) {
      const size_t found = log.find(text, at);
      ASSERT_NE(found, std::string::npos) << "\"" << text << "\" missing after offset " << at << " in\n" << log;
      at = found + text.size();
    }
  }
  static bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }
  // The developer switch for analytics debugging: the log then shows every
  // event ("[FarselReportLog][Event]<event>, [Param]<JSON>").
  static void EnableEventDump() {
    ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_farsel_debug", 1));
  }

  ScopedRoot root_;
  std::unique_ptr<fake_backend::FakeBackend> backend_;
};

// With the maker's device-identity library in the deployment's trusted
// folder, the web API's requests carry its id in the environment record.
TEST_F(InstallRunTest, WebRequestsCarryTheIdentityServicesId) {
  StartBackend();
  const fs::path folder = root_.path() / "identity";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  fs::copy_file(fs::path(NUVAREL_BIN_DIR) / "fake_tavox" / "libtavox.so", folder / "libtavox.so");
  fs::permissions(folder / "libtavox.so", fs::perms(0755));
  json settings = json::parse(ReadHostFile(backend_->deployment_file()));
  settings["identity_library_folder"] = folder.string();
  const fs::path deployment = root_.path() / "deployment_with_identity.json";
  testing_support::WriteHostFile(deployment, settings.dump());
  ::setenv("NUVAREL_DEPLOYMENT", deployment.c_str(), 1);

  ASSERT_EQ(Run({"--mode=2"}), 0);
  size_t with_record = 0;
  for (const auto& request : backend_->web_api().Requests()) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("env_info")) continue;
    ++with_record;
    EXPECT_EQ(body["env_info"].value("tavox", "<absent>"), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9") << request.path;
  }
  EXPECT_GE(with_record, 1u);
}

TEST_F(InstallRunTest, FreshSilentInstallInstallsAndRegistersTheEngine) {
  StartBackend();
  ASSERT_EQ(Run({"--mode=2"}), 0);
  const std::string log = Log();
  ExpectInOrder(log, {"[HandleSelfUpdate]: not need self update", "[NotifyStart]: NotifyStart",
                      "[Download]: start download client", "[Download]: download success client",
                      "[NotifyInstallStart]: NotifyInstallStart", "[InstallComps]: install success client",
                      "[NotifyInstallEnd]: NotifyInstallEnd", "[NotifyComplete]: NotifyComplete", "log end"});
  EXPECT_FALSE(Has(log, "dt_error")) << log;
  // The client's files, its setup program started once, the engine's values.
  EXPECT_TRUE(fs::is_regular_file(InstallFolder() / "Application" / "3.1.0.0" / "NuvarelStore.exe"));
  EXPECT_TRUE(fs::is_regular_file(InstallFolder() / "Application" / "NuvarelLauncher.exe"));
  EXPECT_EQ(SetupCalls().size(), 1u);
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"ExperimentId"), u"exp-fake");
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion"), u"3.1.0.7");
  MultiInst::GetInstance().Init(u"Nuvarel");
  EXPECT_TRUE(GlobalConfig::CheckEngineInstalled());
  EXPECT_EQ(WebRequests("/v3/dider_client_update"), 1u);

  // A second run finds the engine fully installed and downloads nothing.
  const size_t downloads = backend_->downloads().requests().size();
  ASSERT_EQ(Run({"--mode=2"}), 0);
  const std::string second = Log().substr(log.size());
  EXPECT_TRUE(Has(second, "already install fully wuk. no actual install")) << second;
  EXPECT_FALSE(Has(second, "start download")) << second;
  EXPECT_FALSE(Has(second, "[Exec]: InstallSilent runs Install")) << second;
  EXPECT_EQ(backend_->downloads().requests().size(), downloads);
  EXPECT_EQ(SetupCalls().size(), 1u);
}

// The deployment's CA bundle may give its authorities in the "TRUSTED
// CERTIFICATE" form. The start-up check reads them as TLS does: blocks whose
// trust settings allow server authentication serve the web API, the
// downloader and the fallback alike; one whose settings leave it out would
// fail every transfer through it, so the run is refused at start.
struct TrustedForm {
  const char* name;
  std::vector<std::string> trust;
  std::vector<std::string> reject;
  int exit_code;
};
void PrintTo(const TrustedForm& form, std::ostream* out) { *out << form.name; }

class TrustedFormRunTest : public InstallRunTest, public ::testing::WithParamInterface<TrustedForm> {};

TEST_P(TrustedFormRunTest, TheBundleIsReadAsTlsReadsIt) {
  StartBackend();
  const fs::path bundle = root_.path() / "backend" / "ca_bundle.pem";
  // The web API's authority and the download server's, both in that form.
  const std::string trusted =
      testing_support::AsTrustedCertificates(ReadHostFile(bundle), GetParam().trust, GetParam().reject);
  ASSERT_NE(trusted.find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos);
  testing_support::WriteHostFile(bundle, trusted);

  EXPECT_EQ(Run({"--mode=2"}), GetParam().exit_code) << Log();
  size_t downloads = 0;
  for (const auto& request : backend_->downloads().requests()) downloads += request.method == "GET";
  if (GetParam().exit_code == 0) {
    EXPECT_EQ(SetupCalls().size(), 1u);
    EXPECT_GE(downloads, 1u);
    EXPECT_EQ(WebRequests("/v3/dider_client_update"), 1u);
  } else {
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "names the CA bundle " + bundle.string() +
                             ", which cannot be used: no certificate in it may verify a server: line 1: "))
        << log;
    EXPECT_TRUE(Has(log, "do not allow server authentication")) << log;
    EXPECT_EQ(downloads, 0u);
    EXPECT_TRUE(backend_->web_api().Requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, TrustedFormRunTest,
                         ::testing::Values(TrustedForm{"NoSettings", {}, {}, 0},
                                           TrustedForm{"TrustedForServers", {"serverAuth"}, {}, 0},
                                           TrustedForm{"TrustedForClientsOnly", {"clientAuth"}, {}, 110},
                                           TrustedForm{"RejectedForServers", {}, {"serverAuth"}, 110}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CA bundle with a certificate for one server that verifies no server
// (expired, trusted for clients only) beside a good one for the other
// passes the start-up check; the run then fails at that server as it
// always did (1: no component list, 2: no download), and standard error
// names the server whose certificate was refused and the bundle's
// certificates that verify no server, which only the log named before.
struct RefusedServer {
  const char* name;
  bool web_api;  // the web API's authority expired; else the download server's is for clients only
  int exit_code;
  std::string unused;  // how the line names the certificate not used
};
void PrintTo(const RefusedServer& c, std::ostream* out) { *out << c.name; }

class RefusedServerRunTest : public InstallRunTest, public ::testing::WithParamInterface<RefusedServer> {};

TEST_P(RefusedServerRunTest, StandardErrorNamesTheCertificatesNotUsed) {
  fake_backend::Options options;
  if (GetParam().web_api) options.web_api_ca_dates = testing_support::kExpiredDates;
  StartBackend(options);
  const fs::path bundle = root_.path() / "backend" / "ca_bundle.pem";
  if (!GetParam().web_api) {
    testing_support::WriteHostFile(
        bundle, ReadHostFile(root_.path() / "backend" / "ca" / "ca.pem") +
                    testing_support::AsTrustedCertificates(backend_->downloads().ca_pem(), {"clientAuth"}));
  }
  std::string err;
  EXPECT_EQ(RunCapturingErrors({"--mode=2"}, &err), GetParam().exit_code) << err;
  const std::string server =
      GetParam().web_api ? backend_->web_api().HostPort() : "127.0.0.1:" + std::to_string(backend_->downloads().port());
  const std::string line = "NuvarelInstaller: the certificate of " + server + " was refused (";
  const size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(Occurrences(err, line), 1u) << "said more than once:\n" << err;
  const std::string said = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(Has(said, "); the CA bundle " + bundle.string() + " holds certificates that do not verify servers: "))
      << said;
  EXPECT_TRUE(Has(said, GetParam().unused)) << said;
  EXPECT_TRUE(Has(Log(), said.substr(std::string("NuvarelInstaller: ").size()))) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, RefusedServerRunTest,
    ::testing::Values(RefusedServer{"WebApiAuthorityExpired", true, 1,
                                    "line 1: \"CN = Nuvarel Test CA ca\" expired at 2002-01-01 00:00:00 UTC"},
                      RefusedServer{"DownloadAuthorityForClientsOnly", false, 2,
                                    "\"CN = Nuvarel Test CA\" carries trust settings that do not allow server "
                                    "authentication"}),
    [](const auto& info) { return std::string(info.param.name); });

// An event store that the reporting SDK finds damaged at start-up is set
// aside for a fresh one; the events it held are no longer sent, and the
// run's log says so (the SDK's own log is off in an ordinary run).
TEST_F(InstallRunTest, ADamagedReportStoreIsNamedInTheLog) {
  StartBackend();
  MultiInst::GetInstance().Init(u"Nuvarel");
  const auto folder = platform::fs::ToHostPath(MultiInst::GetInstance().GetAppDataPath(kAppDataDb, true));
  ASSERT_TRUE(folder);
  const fs::path store = *folder / "fq_0ZKD3WNU615YFJR8_0e.db";
  testing_support::WriteHostFile(store, std::string(8192, 'Z'));
  ASSERT_EQ(Run({"--mode=2"}), 0);
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "report store damaged: " + store.string() + ", kept as " + store.string() + ".corrupt-")) << log;
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(*folder)) {
    kept |= entry.path().filename().string().starts_with("fq_0ZKD3WNU615YFJR8_0e.db.corrupt-");
  }
  EXPECT_TRUE(kept);
}

TEST_F(InstallRunTest, InstallActionsChooseTheStages) {
  struct Case {
    std::vector<std::string> options;
    bool downloads;
    bool installs;
  } cases[] = {
      {{"--install-action=1"}, true, false},
      {{"--install-action=3"}, false, false},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    StartBackend();
    std::vector<std::string> args{"--mode=2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Run(args), 0);
    const std::string log = Log();
    SCOPED_TRACE(c.options[0] + "\n" + log);
    ExpectInOrder(log, {"[NotifyStart]: NotifyStart", "[NotifyComplete]: NotifyComplete"});
    EXPECT_EQ(Has(log, "download success client"), c.downloads);
    EXPECT_EQ(fs::exists(ComponentFolder() / "client.7z"), c.downloads);
    EXPECT_EQ(Has(log, "NotifyInstallStart"), c.installs);
    EXPECT_EQ(SetupCalls().size(), c.installs ? 1u : 0u);
    EXPECT_EQ(WebRequests("/v3/dider_client_update"), c.downloads ? 1u : 0u);
    EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"");
  }
}

TEST_F(InstallRunTest, DownloadOnlyThenInstallOnlyFromTheCachedList) {
  StartBackend();
  ASSERT_EQ(Run({"--mode=2", "--install-action=1", "--sdk-product=DuneMgr"}), 0);
  ASSERT_TRUE(fs::exists(ComponentFolder() / "client.7z"));
  EXPECT_EQ(SetupCalls().size(), 0u);
  const size_t downloads = backend_->downloads().requests().size();

  ASSERT_EQ(Run({"--mode=2", "--install-action=2", "--sdk-product=DuneMgr"}), 0);
  const std::string log = Log();
  EXPECT_EQ(SetupCalls().size(), 1u) << log;
  EXPECT_EQ(WebRequests("/v3/dider_client_update"), 1u);  // the second run used the cached list
  EXPECT_EQ(backend_->downloads().requests().size(), downloads);
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
}

TEST_F(InstallRunTest, DisabledSelfUpdateAsksNoPolicy) {
  StartBackend();
  backend_->OfferNewerInstaller(fs::path(NUVAREL_BIN_DIR) / "fake_setup");
  ASSERT_EQ(Run({"--mode=2", "--disable-self-update=1"}), 0);
  EXPECT_EQ(WebRequests("/pc_wuk/dider_get_downloader_policy"), 0u);
  EXPECT_TRUE(Has(Log(), "[HandleSelfUpdate]: disable self update."));
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
}

// The newer installer served is the fake setup program: it records the
// argument vector it was started with.
TEST_F(InstallRunTest, NewerInstallerTakesOverWithItsArgumentVector) {
  StartBackend();
  EnableEventDump();
  backend_->OfferNewerInstaller(fs::path(NUVAREL_BIN_DIR) / "fake_setup");
  ASSERT_EQ(Run({"--mode=2", "--sdk-product=DuneMgr"}), 106);
  // Silent: handed over at once, without the hand-shake wait (which would
  // end in its "wait for 5s" line, the child never signalling).
  const std::string log = Log();
  ExpectInOrder(log, {"[HandleSelfUpdate]: need self update", "[FarselReportLog][Event]installer_update_begin",
                      "[FarselReportLog][Event]installer_update_end, [Param]{", "\"result\":\"0\"",
                      "child installer started, pid "});
  EXPECT_FALSE(Has(log, "NotifyStart")) << log;
  EXPECT_FALSE(Has(log, "wait for 5s")) << log;
  EXPECT_FALSE(Has(log, "installer_update_exception")) << log;

  std::vector<json> calls;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       calls.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = SetupCalls();
  }
  ASSERT_EQ(calls.size(), 1u);
  const auto args = calls[0]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 10u) << calls[0].dump();
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2),
            (std::vector<std::string>{"--disable-self-update", "1"}));
  EXPECT_EQ(args[2], "--from-source");
  const json source = json::parse(args[3]);  // one argument, whatever it holds
  EXPECT_EQ(source["channel_id"], 2102000004u);
  EXPECT_TRUE(source.contains("report_info"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
            (std::vector<std::string>{"--mode", "2", "--sdk-product", "DuneMgr", "--use-outer-resource", "1"}));
  EXPECT_NE(calls[0]["program"].get<std::string>().find("install_update"), std::string::npos);
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"");
}

TEST_F(InstallRunTest, WindowRunWithoutTheChildsHandShakeEndsAfterFiveSeconds) {
  testing_support::ScopedXvfb x;  // the window needs a display
  ASSERT_TRUE(x.ok()) << x.error();
  StartBackend();
  EnableEventDump();
  backend_->OfferNewerInstaller(fs::path(NUVAREL_BIN_DIR) / "fake_setup");
  // The shipped program takes no bound from its environment: what an older
  // test setting would have made a ten-minute wait stays five seconds.
  ::setenv("NUVAREL_HANDOVER_WAIT_MS", "600000", 1);
  ASSERT_EQ(Run({"--mode=1", "--pullup-type=0"}), 106);
  const std::string log = Log();
  ExpectInOrder(log, {"[HandleSelfUpdate]: need self update", "child installer started, pid ",
                      "[HandleSelfUpdate]: wait for 5s. but not get msg from child. try work",
                      "[FarselReportLog][Event]installer_update_exception, [Param]{", "\"type\":\"3\"",
                      // The hand-over notice (stage 14) ends the window's run.
                      "[StopInstallTask]: install_task exit, success"});
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       SetupCalls().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto calls = SetupCalls();
  ASSERT_EQ(calls.size(), 1u);
  const auto args = calls[0]["args"].get<std::vector<std::string>>();
  // The listener's id and its one-time token go to the child.
  const auto at = std::find(args.begin(), args.end(), "--parent-installer-window-handle");
  ASSERT_NE(at, args.end());
  EXPECT_TRUE(std::all_of((at + 1)->begin(), (at + 1)->end(), ::isdigit)) << *(at + 1);
  const auto token = std::find(args.begin(), args.end(), "--handover-token");
  ASSERT_NE(token, args.end());
  EXPECT_TRUE(std::regex_match(*(token + 1), std::regex("[0-9a-f]{32}"))) << *(token + 1);
  EXPECT_NE(std::find(args.begin(), args.end(), "--mode"), args.end());
}

// Ctrl-C on the terminal while the run waits for the newer installer's
// hand-shake: SIGINT reaches the terminal's whole foreground group, which
// the run leads. The wait ends at the stop and the run ends stopped (102),
// not handed over. The newer installer is no part of that run: it goes on.
TEST_F(InstallRunTest, CtrlCDuringTheHandShakeEndsTheRunStoppedAndLeavesTheNewerInstallerRunning) {
  testing_support::ScopedXvfb x;  // the window waits for the hand-shake
  ASSERT_TRUE(x.ok()) << x.error();
  StartBackend();
  // The newer installer: the fake setup program, which records its start
  // and then runs until it is killed (its manifest beside the path it is
  // told is its own).
  const fs::path newer = root_.path() / "newer";
  fs::create_directories(newer);
  std::ofstream(newer / "fake_setup.json") << R"({"hang": true})";
  std::ofstream(newer / "NuvarelInstaller.exe")
      << "#!/bin/sh\nFAKE_SETUP_SELF='" << (newer / "NuvarelInstaller.exe").string() << "' exec '"
      << (fs::path(NUVAREL_BIN_DIR) / "fake_setup").string() << "' \"$@\"\n";
  backend_->OfferNewerInstaller(newer / "NuvarelInstaller.exe");

  // A terminal's foreground job: the installer leads a group of its own,
  // which the test is not in. The test build waits for the hand-shake far
  // longer than this test runs: only the stop ends that wait.
  ::setenv("NUVAREL_TEST_HANDOVER_WAIT_MS", "600000", 1);
  auto run = testing_support::StartProgram(
      "/usr/bin/setsid", {testing_support::InstallerTestBuildPath().string(), "--mode=1", "--pullup-type=0"});
  ::unsetenv("NUVAREL_TEST_HANDOVER_WAIT_MS");
  ASSERT_TRUE(run);
  const auto pid = static_cast<pid_t>(run->pid());
  std::optional<platform::process::Process> child;
  struct KillAtEnd {
    std::optional<platform::process::Process>& child;
    ~KillAtEnd() {
      if (child) child->Kill();
    }
  } kill_at_end{child};
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       SetupCalls().empty() && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_EQ(run->Wait(std::chrono::milliseconds(5)), platform::process::WaitResult::kTimedOut)
        << "the run ended before it started the newer installer\n"
        << Log();
  }
  ASSERT_EQ(SetupCalls().size(), 1u) << Log();
  child = platform::process::Process::Open(SetupCalls()[0].at("pid").get<uint32_t>());
  ASSERT_TRUE(child) << "the newer installer ended at once";
  ASSERT_EQ(::getpgid(pid), pid) << "the installer leads no group of its own";
  ASSERT_EQ(::kill(-pid, SIGINT), 0);

  uint32_t code = 0;
  ASSERT_EQ(run->Wait(std::chrono::minutes(2), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 102u) << Log();
  const std::string log = Log();
  ExpectInOrder(log, {"child installer started, pid ", "signal 2 received: the run stops",
                      "[HandleSelfUpdate]: the run was stopped while it waited for the newer installer "});
  EXPECT_FALSE(Has(log, "wait for 5s")) << log;
  EXPECT_FALSE(Has(log, "install_task exit stuck")) << log;
  EXPECT_TRUE(child->IsRunning()) << "the newer installer died with the run it took over from";
}

// A newer installer that ends at once with a failure has not taken the run
// over: the run takes its lock back, says so in one line and installs
// itself. The test build waits for the child far longer than /bin/false
// takes on a busy machine.
TEST_F(InstallRunTest, ANewerInstallerThatFailsAtOnceLeavesTheRunToInstallItself) {
  StartBackend();
  EnableEventDump();
  backend_->OfferNewerInstaller("/bin/false");
  ::setenv("NUVAREL_TEST_SILENT_HANDOVER_WAIT_MS", "600000", 1);
  const int code = Run({"--mode=2"}, testing_support::InstallerTestBuildPath());
  ::unsetenv("NUVAREL_TEST_SILENT_HANDOVER_WAIT_MS");
  const std::string log = Log();
  ASSERT_EQ(code, 0) << log;
  ExpectInOrder(
      log, {"child installer started, pid ",
            "[HandleSelfUpdate]: the newer installer ended with code 1 before it took over; this run "
            "installs itself",
            "[HandleSelfUpdate]: continue myself", "[NotifyStart]: NotifyStart", "[NotifyComplete]: NotifyComplete"});
  ExpectInOrder(log, {"[FarselReportLog][Event]installer_update_exception, [Param]{", "\"type\":\"1\""});
  EXPECT_EQ(SetupCalls().size(), 1u);
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
}

// The newer installer does what the user asked of the run it takes over:
// a download-only run's child downloads only; a run given an install
// folder has its child install there. The newer installer is a copy of the
// installer itself.
struct UsersChoice {
  const char* name;
  std::vector<std::string> options;
  bool installs;
  std::u16string install_folder;
};
void PrintTo(const UsersChoice& choice, std::ostream* out) { *out << choice.name; }

class UsersChoiceRunTest : public InstallRunTest, public ::testing::WithParamInterface<UsersChoice> {};

TEST_P(UsersChoiceRunTest, TheNewerInstallerDoesWhatTheUserAskedOfTheRun) {
  const UsersChoice& c = GetParam();
  const fs::path install_folder = *platform::fs::ToHostPath(c.install_folder);
  StartBackend();
  backend_->OfferNewerInstaller(testing_support::InstallerPath());
  std::vector<std::string> args{"--mode=2"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  ASSERT_EQ(Run(args), 106) << Log();
  // The child goes on after its parent: its end is waited for by its pid.
  const std::string started = "child installer started, pid ";
  std::string log = Log();
  const size_t at = log.find(started);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t from = at + started.size();
  const auto pid = static_cast<uint32_t>(std::stoul(log.substr(from, log.find('\n', from) - from)));
  if (auto child = platform::process::Process::Open(pid)) {
    ASSERT_EQ(child->Wait(std::chrono::minutes(5)), platform::process::WaitResult::kExited) << Log();
  }
  log = Log();
  // The child's own run: no hand-over of its own, the stages the user chose.
  EXPECT_TRUE(Has(log, "[HandleSelfUpdate]: disable self update.")) << log;
  EXPECT_TRUE(fs::exists(ComponentFolder() / "client.7z")) << log;
  EXPECT_EQ(SetupCalls().size(), c.installs ? 1u : 0u) << log;
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), c.installs ? u"3.1.0.7" : u"") << log;
  EXPECT_EQ(fs::is_regular_file(install_folder / "Application" / "3.1.0.0" / "NuvarelStore.exe"), c.installs) << log;
  if (install_folder != InstallFolder()) {
    EXPECT_FALSE(fs::exists(InstallFolder() / "Application")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, UsersChoiceRunTest,
    ::testing::Values(
        UsersChoice{"DownloadOnly", {"--install-action=1"}, false, u"C:\\Program Files\\Corvane\\Nuvarel"},
        UsersChoice{"InstallFolder", {"--install-directory=C:\\Games\\Nuv"}, true, u"C:\\Games\\Nuv"}),
    [](const ::testing::TestParamInfo<UsersChoice>& info) { return std::string(info.param.name); });

// The newer installer is this very program: started as the child with the
// listener's id and token, its window announces itself, and the parent's
// window ends the run a second later, without waiting out the five seconds.
TEST_F(InstallRunTest, WindowRunEndsWhenTheNewerInstallerAnnouncesItself) {
  testing_support::ScopedXvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  // The child is this sanitized program: on a busy machine its window may
  // take longer than five seconds to show. The hand-shake, not the wait's
  // length, is what this test is about: the test build waits longer.
  setenv("NUVAREL_TEST_HANDOVER_WAIT_MS", "120000", 1);
  StartBackend();
  backend_->OfferNewerInstaller(testing_support::InstallerTestBuildPath());
  ASSERT_EQ(Run({"--mode=1", "--pullup-type=0"}, testing_support::InstallerTestBuildPath()), 106);
  const std::string log = Log();
  // Both installers write this log; the parent's lines keep their order.
  ExpectInOrder(log, {"[HandleSelfUpdate]: need self update", "child installer started, pid ",
                      "[OnChildInstallerNotifyWindowClose]: recieve child installer msg. delay exit"});
  EXPECT_FALSE(Has(log, "wait for 5s")) << log;
  EXPECT_FALSE(Has(log, "child installer msg refused")) << log;
  // The child said it got both options and sent its signal.
  ExpectInOrder(log,
                {"[Exec]: disable self update ", " parent installer window handle ", "[Exec]: do send msg. result 1"});

  // The child goes on with its own install; it is not this test's subject.
  const std::string started = "child installer started, pid ";
  const size_t at = log.find(started) + started.size();
  const auto pid = static_cast<uint32_t>(std::stoul(log.substr(at, log.find('\n', at) - at)));
  if (auto child = platform::process::Process::Open(pid)) {
    child->Kill();
    EXPECT_EQ(child->Wait(std::chrono::seconds(30)), platform::process::WaitResult::kExited);
  }
}

TEST_F(InstallRunTest, ARunWaitsForTheInstallingFlagThenGivesUp) {
  StartBackend();
  EnableEventDump();
  ASSERT_TRUE(platform::root::EnsureLayout());
  // This process holds the flag as an install in progress would.
  ASSERT_FALSE(base::AcquireNamedMutex("NuvarelInstaller.exe_is_installing", /*global=*/true));
  ASSERT_EQ(Run({"--mode=2"}), 101);
  base::ReleaseNamedMutex("NuvarelInstaller.exe_is_installing", true);
  const std::string log = Log();
  ExpectInOrder(log, {"held by another install; waiting up to 10000 ms",
                      "another install is running (installing flag NuvarelInstaller.exe_is_installing held)",
                      "[FarselReportLog][Event]dt_error, [Param]{",
                      R"("error_code":"101","error_message":"installing flag held")",
                      "NotifyError, error_code=101, caller=Install::Main"});
  EXPECT_FALSE(Has(log, "NotifyStart")) << log;
  EXPECT_EQ(WebRequests("/v3/dider_client_update"), 0u);
  EXPECT_TRUE(SetupCalls().empty());
}

TEST_F(InstallRunTest, ASecondInstallerDuringAnInstallDoesNotInstall) {
  fake_backend::Options options;
  options.pad_bytes = 4 << 20;
  options.store = true;
  options.throttle_bytes_per_second = 256 << 10;
  StartBackend(options);
  EnableEventDump();
  auto first = Start({"--mode=2"});
  ASSERT_TRUE(backend_->downloads().WaitForRequests(2, 120000));  // the first is downloading

  ASSERT_EQ(Run({"--mode=2"}), 0);
  const std::string during = Log();
  backend_->SetThrottle(0);
  uint32_t code = 0;
  ASSERT_EQ(first.Wait(std::chrono::minutes(5), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u);
  // The second one was refused at start-up; the first installed once.
  EXPECT_NE(during.find(R"("error_code":"101")"), std::string::npos) << during;
  EXPECT_EQ(SetupCalls().size(), 1u);
  EXPECT_EQ(WebRequests("/v3/dider_client_update"), 1u);
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
}

// A full install for an SDK started while a download-only run of the same
// SDK downloads: the download-only run is asked to stop (query 50001) and
// gives up the installing flag, and the full install goes on.
TEST_F(InstallRunTest, AFullSdkInstallStopsADownloadOnlyRun) {
  fake_backend::Options options;
  options.pad_bytes = 4 << 20;
  options.store = true;
  options.throttle_bytes_per_second = 64 << 10;
  StartBackend(options);
  auto download_only = Start({"--mode=2", "--install-action=1", "--sdk-product=DuneMgr"});
  ASSERT_TRUE(backend_->downloads().WaitForRequests(2, 120000));  // it is downloading

  // The stop, not the length of the wait for the flag, is what this is
  // about: on a busy machine the stopped run may take longer than the
  // shipped ten seconds to give the flag up, so the test build waits longer.
  ::setenv("NUVAREL_TEST_INSTALLING_FLAG_WAIT_MS", "120000", 1);
  auto full = Start({"--mode=2", "--sdk-product=DuneMgr"}, testing_support::InstallerTestBuildPath());
  ::unsetenv("NUVAREL_TEST_INSTALLING_FLAG_WAIT_MS");
  uint32_t code = 0;
  ASSERT_EQ(download_only.Wait(std::chrono::minutes(3), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 102u);
  backend_->SetThrottle(0);
  ASSERT_EQ(full.Wait(std::chrono::minutes(5), &code), platform::process::WaitResult::kExited);
  EXPECT_EQ(code, 0u);
  const std::string log = Log();
  ExpectInOrder(log, {"held by another install; waiting up to 120000 ms", "asking a download-only installer to stop"});
  EXPECT_FALSE(Has(log, "another install is running")) << log;
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
}

// An engine whose client library is gone with no backup to restore it
// from: the repair cannot put it back, so the run installs the client
// again and the engine ends complete; the next run has nothing to do.
TEST_F(InstallRunTest, ARepairWithoutABackupInstallsTheClientAgain) {
  StartBackend();
  ASSERT_EQ(Run({"--mode=2"}), 0);
  size_t removed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path() / "drive_c")) {
    const std::string name = entry.path().filename().string();
    if (name == "store_ui_dll.dll" || name == "nuvarel.bak") {
      fs::remove(entry.path());
      ++removed;
    }
  }
  ASSERT_GE(removed, 1u);

  ASSERT_EQ(Run({"--mode=2"}), 0);
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "client library cannot be restored; installing the client again")) << log;
  EXPECT_FALSE(Has(log, "switch to normal mode fail")) << log;
  // The engine is complete again: the next run has nothing to do.
  EXPECT_EQ(Run({"--mode=2"}), 0);
  EXPECT_TRUE(Has(Log(), "already install fully wuk. no actual install"));
}

TEST_F(InstallRunTest, KilledMidDownloadAndStartedAgainResumes) {
  constexpr int64_t kRate = 32 << 10;  // per connection
  fake_backend::Options options;
  options.pad_bytes = 4 << 20;
  options.store = true;
  options.throttle_bytes_per_second = kRate;
  StartBackend(options);
  const int64_t size = backend_->client_update()["components"][0]["size"].get<int64_t>();
  auto first = Start({"--mode=2"});
  // The downloader rewrites its resume index every 10 s: kill the run once
  // the index has been rewritten with progress.
  const fs::path index = ComponentFolder() / "client.7z.efdindex";
  std::string written;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (std::string now; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    now = ReadHostFile(index);
    if (written.empty()) {
      written = now;
    } else if (!now.empty() && now != written) {
      break;
    }
  }
  ASSERT_NE(ReadHostFile(index), written);
  ASSERT_TRUE(first.Kill());
  ASSERT_EQ(first.Wait(std::chrono::seconds(30)), platform::process::WaitResult::kExited);
  const int64_t before = backend_->downloads().body_bytes_sent();
  const int connections = backend_->downloads().connections();

  backend_->SetThrottle(0);
  ASSERT_EQ(Run({"--mode=2"}), 0);
  const int64_t again = backend_->downloads().body_bytes_sent() - before;
  // The archive went on from its resume index: not fetched whole again, and
  // at most the last 10 s of the killed run's progress came twice.
  EXPECT_LT(again, size);
  EXPECT_LE(before + again - size, 10 * kRate * connections);
  EXPECT_EQ(Reg(HKEY_LOCAL_MACHINE, kProductKey, u"Version"), u"3.1.0.7");
  EXPECT_EQ(SetupCalls().size(), 1u);
}

}  // namespace
