// The installer's own app state: percent and package-name rules, the record
// it builds, the stored-state table and the order of its two sends.
#include "src/impl/installer_app_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "src/impl/install_state_store.h"
#include "src/impl/test_job.h"
#include "testing/scoped_root.h"
#include "testing/sdk_listener.h"

namespace {

using nlohmann::json;

TEST(FormatFractionPercent, NeverNanNegativeOrAboveOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float percent;
    const char* text;
  } cases[] = {
      {0.0f, ""}, {-0.0f, ""}, {0.25f, "0.250000"}, {1.0f, "1.000000"}, {0.5f, "0.500000"}, {1e-7f, "0.000000"},
      {nan, ""},  {-nan, ""},  {-0.5f, ""},         {-inf, ""},         {inf, "1.000000"},  {1.5f, "1.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFractionPercent(c.percent), c.text) << c.percent;
}

// An empty part is joined as it is: without a product the name ends in its dot, and a normal run
// without an app id gets an empty name rather than falling back to the product.
TEST(InstallerPackageName, DownloadOnlyRunsNameTheSdkProduct) {
  const struct {
    bool download_only;
    const char* sdk_product;
    const char* app_id;
    const char* name;
  } cases[] = {
      {true, "abc", "com.example.game", "com.vuzizeri.install.abc"},
      {true, "", "com.example.game", "com.vuzizeri.install."},
      {false, "abc", "com.example.game", "com.example.game"},
      {false, "abc", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallerPackageName(c.download_only, c.sdk_product, c.app_id), c.name) << c.name;
  }
}

TEST(BuildInstallerAppState, CarriesTheRunsValuesAndNothingElse) {
  InstallerAppStateArgs args;
  args.engine_type = 2;
  args.status = "active";
  args.sdk_product = "abc";
  args.app_id = "com.example.game";
  args.percent = 0.25f;
  args.completed_length = "10";
  args.total_length = "40";
  args.download_speed = "1024";
  // Comparing the whole dump makes an extra field fail as surely as a missing one. nlohmann::json
  // sorts object keys by default, so the text does not depend on the order the fields are set in.
  // "code" is absent while its optional is empty, whereas "recommend_id" is written even when
  // empty.
  EXPECT_EQ(json(BuildInstallerAppState(args)).dump(),
            R"({"actualPkgname":"","completedLength":"10","downloadSpeed":"1024","engineProgress":true,)"
            R"("engine_type":2,"gameType":0,"installing_market":true,"listening_source":["abc"],)"
            R"("notify_source":2,"percent":"0.250000","pkgname":"com.example.game","recommend_id":"",)"
            R"("source":"abc","status":"active","totalLength":"40"})");
  args.code = 2;
  // app_id is still set from above, so the name checked below shows that a download-only run
  // disregards it.
  args.download_only = true;
  const json with_code = BuildInstallerAppState(args);
  EXPECT_EQ(with_code["code"], 2);
  EXPECT_EQ(with_code["pkgname"], "com.vuzizeri.install.abc");
  // contains() is used because operator[] on a const json must not be given a key that is absent.
  EXPECT_FALSE(with_code.contains("engine_name"));
}

// The percent follows the received status, not the stored one, since it is forced before the
// status is replaced. "NeedUpdate" therefore becomes "Installed" and keeps "0.500000", while
// "complete" becomes "paused" with "1.0". Forcing it afterwards would swap both results. Words
// match by exact case, so "installed" is not stored.
TEST(NormalizeStoredInstallState, StatusTable) {
  const struct {
    const char* status;
    const char* stored;   // nullptr: not stored
    const char* percent;  // the stored percent for the received "0.500000"
  } cases[] = {
      {"Installed", "Installed", "1.0"},
      {"paused", "paused", "0.500000"},
      {"NeedUpdate", "Installed", "0.500000"},
      {"NoNeedUpdate", "Installed", "0.500000"},
      {"BeginLaunch", "Installed", "1.0"},
      {"CompleteLaunch", "Installed", "1.0"},
      {"LaunchError", "Installed", "1.0"},
      {"BeginInstall", "paused", "1.0"},
      {"InstallError", "paused", "1.0"},
      {"Installing", "paused", "1.0"},
      {"complete", "paused", "1.0"},
      {"active", "paused", "0.500000"},
      {"error", "paused", "0.500000"},
      {"BeginUninstall", "paused", "0.500000"},
      {"UnInstalling", "paused", "0.500000"},
      {"UnInstallError", "paused", "0.500000"},
      {"INIT", nullptr, nullptr},
      {"waiting", nullptr, nullptr},
      {"removed", nullptr, nullptr},
      {"EndUninstall", nullptr, nullptr},
      {"installed", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    AppInstallState state;
    state.pkgname = "p";
    state.status = c.status;
    state.percent = "0.500000";
    // Neither rule touches the code, so the whole-record comparison below shows that it is carried
    // over.
    state.code = 4;
    const std::optional<AppInstallState> stored = NormalizeStoredInstallState(state);
    ASSERT_EQ(stored.has_value(), c.stored != nullptr) << c.status;
    // Past this point c.stored and c.percent are not null; assigning a null pointer to a
    // std::string would be undefined.
    if (!stored) continue;
    AppInstallState expected = state;
    expected.status = c.stored;
    expected.percent = c.percent;
    EXPECT_EQ(*stored, expected) << c.status;  // nothing else changes
  }
}

class AppStateSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test waits on a listener
    // that never came up.
    ASSERT_TRUE(sdk_.ready());
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    // This is the identity that the tests expect in the "from" of each packet.
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }
  // The context is one instance for the whole process, so each test has to undo its Init before
  // the next one runs.
  void TearDown() override { ipc::IpcContext::Instance().Uninit(); }

  // Members are built in this order and destroyed in reverse, so the root is in place before the
  // listener starts and outlasts it.
  testing_support::ScopedRoot root_;
  testing_support::SdkListener sdk_;
};

// The SDK process hears the state as sent, first in the Global and then in
// the Local namespace, as one packet; the store keeps the normalised copy.
TEST_F(AppStateSendTest, SentAsGivenStoredNormalised) {
  AppInstallState state;
  state.pkgname = "com.example.game";
  // "complete" is a status for which both fields differ between the two copies: "complete" with
  // "0.500000" is sent, "paused" with "1.0" is stored.
  state.status = "complete";
  state.percent = "0.500000";
  state.engineProgress = true;
  SendAppInstallState(state);

  const std::vector<json> lines = sdk_.Take(2);
  ASSERT_EQ(lines.size(), 2u);
  // The lines are told apart by namespace, not by position, since arrival order need not be send
  // order. The stamps below settle which was sent first.
  const json& global = lines[0]["ns"] == "Global" ? lines[0] : lines[1];
  const json& local = lines[0]["ns"] == "Global" ? lines[1] : lines[0];
  EXPECT_EQ(global["ns"], "Global");
  EXPECT_EQ(local["ns"], "Local");
  // SendToSdk builds the packet once and sends it twice, hence one id for both.
  EXPECT_EQ(global["unique_id"], local["unique_id"]);
  // The send time is stamped at each send: the Global one went first.
  EXPECT_LE(global["send_time_us"].get<uint64_t>(), local["send_time_us"].get<uint64_t>());
  for (const json* line : {&global, &local}) {
    EXPECT_EQ((*line)["msg_id"], 80001);
    EXPECT_EQ((*line)["from"], static_cast<int32_t>(ipc::Installer));
    EXPECT_FALSE((*line)["handle_self_ipc"].get<bool>());
    EXPECT_EQ((*line)["data"], json(state));
  }
  const auto stored = install_test::StoredStates();
  ASSERT_EQ(stored.count("com.example.game"), 1u);
  EXPECT_EQ(stored.at("com.example.game").status, "paused");
  EXPECT_EQ(stored.at("com.example.game").percent, "1.0");

  // "INIT" is sent but not stored; "BeginLaunch" replaces the row.
  state.status = "INIT";
  SendAppInstallState(state);
  // A package with no row yet shows that an unstored status creates none.
  state.pkgname = "com.other";
  SendAppInstallState(state);
  // Two states, each sent in two namespaces.
  EXPECT_EQ(sdk_.Take(4).size(), 4u);
  EXPECT_EQ(install_test::StoredStates().count("com.other"), 0u);
  state.pkgname = "com.example.game";
  state.status = "BeginLaunch";
  SendAppInstallState(state);
  EXPECT_EQ(install_test::StoredStates().at("com.example.game").status, "Installed");
}

TEST_F(AppStateSendTest, ReportInstallerAppStateInADownloadOnlyRun) {
  ReportInstallerAppState(1, "active", true, "abc", "com.example.game", "r-1", 0.5f, "5", "10", "2048", std::nullopt);
  const std::vector<json> lines = sdk_.Take(2);
  ASSERT_EQ(lines.size(), 2u);
  // Either line will do, as both namespaces carry the same packet.
  const json& data = lines[0]["data"];
  EXPECT_EQ(data["pkgname"], "com.vuzizeri.install.abc");
  EXPECT_EQ(data["percent"], "0.500000");
  EXPECT_EQ(data["recommend_id"], "r-1");
  EXPECT_EQ(data["downloadSpeed"], "2048");
  EXPECT_EQ(install_test::StoredStates().at("com.vuzizeri.install.abc").status, "paused");
}

// The line for an "Installed" that could not be stored names the row it was
// about: the package's, or, for a run without an app id (whose row has no
// package name), the engine's; then what that row holds now.
TEST_F(AppStateSendTest, TheLineForAnInstalledNotStoredNamesItsRow) {
  // In this order: a row, once stored, stays.
  const struct {
    const char* package;
    bool stored;
    const char* text;
  } cases[] = {
      {"", false,
       "the engine is installed, but its install state could not be stored: the installer's row (the engine's, "
       "with no package name), which other programs read, is missing"},
      {"", true,
       "the engine is installed, but its install state could not be stored: the installer's row (the engine's, "
       "with no package name), which other programs read, says \"paused\""},
      {"com.example.game", true,
       "the engine is installed, but its install state could not be stored: the installer's row (package "
       "\"com.example.game\"), which other programs read, says \"paused\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.package) + (c.stored ? ", stored" : ", missing"));
    if (c.stored) {
      AppInstallState row;
      row.pkgname = c.package;
      // "Installing" is stored as "paused", so the expected texts quote the row as read back, not
      // the status given here.
      row.status = "Installing";
      row.engineProgress = true;
      ASSERT_TRUE(StoreInstallState(row));
    }
    EXPECT_EQ(InstalledNotStoredText(c.package), c.text);
  }
}

// A run that finds the engine installed settles the installer's own row
// that a run killed after the engine's commit left unfinished, to what a
// finished install stores, and writes it again where the row is missing;
// rows it did not write, or that need nothing, stay as they are. Each case
// has a package of its own.
TEST_F(AppStateSendTest, AnInstalledEngineSettlesOnlyTheInstallersUnfinishedRow) {
  // The percent stays 0 and the code unset, as in the record ReportInstalledAppState builds.
  // Engine type, product and recommend id must match the arguments of the SettleInstalledAppState
  // call below, or the final comparisons fail.
  auto installer_state = [](const std::string& app_id, const char* status, bool download_only, const char* completed,
                            const char* total) {
    InstallerAppStateArgs args;
    args.engine_type = 2;
    args.status = status;
    args.download_only = download_only;
    args.sdk_product = "abc";
    args.app_id = app_id;
    args.recommend_id = "r-1";
    args.completed_length = completed;
    args.total_length = total;
    return BuildInstallerAppState(args);
  };
  // "paused" alone would get the row settled; it is left alone because engineProgress is not set.
  auto other_program = [](const std::string& app_id) {
    AppInstallState state;
    state.pkgname = app_id;
    state.status = "paused";
    state.completedLength = "100";
    return state;
  };
  const struct Case {
    const char* name;
    // An empty result means that nothing is stored before the run.
    std::function<std::optional<AppInstallState>(const std::string& app_id)> row;  // stored before the run
    bool download_only;
    bool settled;
  } cases[] = {
      {"the installer's row left by a killed install",
       [&](const std::string& id) { return installer_state(id, "Installing", false, "2", "3"); }, false, true},
      {"the installer's row of a failed install",
       [&](const std::string& id) { return installer_state(id, "InstallError", false, "", ""); }, false, true},
      {"already installed", [&](const std::string& id) { return installer_state(id, "Installed", false, "", ""); },
       false, false},
      {"a row of another program", other_program, false, false},
      {"no row", [](const std::string&) { return std::nullopt; }, false, true},
      {"a download-only run", [&](const std::string&) { return installer_state("", "complete", true, "", ""); }, true,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app_id = "com.example.game" + std::to_string(++n);
    // Stored without being sent, so the listener hears only what the settling itself sends. The
    // "Installing" and "InstallError" rows are both "paused" by the time they are read back.
    if (const std::optional<AppInstallState> row = c.row(app_id)) StoreInstallState(*row);
    // Taken after the case's own row is in, so any difference later comes from the settling.
    const auto before = install_test::StoredStates();
    EXPECT_EQ(SettleInstalledAppState(2, c.download_only, "abc", app_id, "r-1"),
              c.settled ? SettledAppState::kStored : SettledAppState::kLeftAlone);
    if (!c.settled) {
      EXPECT_EQ(install_test::StoredStates(), before);
      continue;
    }
    // What a finished install stores and sends last.
    const AppInstallState finished = installer_state(app_id, "Installed", false, "", "");
    // The record is built anew, so the "2" and "3" lengths of the killed install are gone. The
    // stored copy has its percent forced to "1.0".
    EXPECT_EQ(install_test::StoredStates().at(app_id), *NormalizeStoredInstallState(finished));
    const std::vector<json> lines = sdk_.Take(2);
    ASSERT_EQ(lines.size(), 2u);
    // The sent record is not normalised: its percent is still the empty text that a fraction of 0
    // gives.
    EXPECT_EQ(lines[0]["data"], json(finished));
  }
}

}  // namespace
