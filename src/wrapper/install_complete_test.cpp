// What a completed install leaves: the links by the two switches and the
// user's desktop choice, and the client's start request with its report
// (delivered to the fake client, testing/fake_client). Through the silent
// front end's Complete handling, which adds the SDK's once-flag and the
// completion report.
#include "src/wrapper/install_complete.h"

#include <gtest/gtest.h>

#include <ios>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base/encoding.h"
#include "common/env/component_type.h"
#include "common/env/mark_flag.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "src/global_config.h"
#include "src/impl/shortcut.h"
#include "src/wrapper/install_wrapper.h"
#include "testing/fake_client.h"
#include "testing/scoped_root.h"

namespace {

using nlohmann::json;
namespace folders = platform::special_folders;

// Both links carry the default title (no client type is registered).
constexpr char16_t kLinkFile[] = u"岚舟拾贝匣-畅玩手机软件游戏.desktop";

class InstallCompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("install_complete_test", std::ios_base::trunc);
  }
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  static GlobalConfig& Config() { return GlobalConfig::GetInstance(); }
  static bool DesktopLinkExists() {
    return platform::fs::Exists(*folders::FolderPath(folders::kCsidlDesktop) + u"\\" + kLinkFile);
  }
  static bool StartMenuLinkExists() {
    return platform::fs::Exists(*folders::FolderPath(folders::kCsidlCommonPrograms) + u"\\" + kLinkFile);
  }
  static std::u16string ClientFolder() { return MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false); }
  // A fresh root in which only its own fake clients count as running, with
  // the fake client where the installer starts the client.
  static void FreshRootWithClient(testing_support::ScopedRoot& root, bool client = true) {
    root.WriteMachineJson({{"process_scope", "root"}});
    if (client) {
      ASSERT_TRUE(testing_support::InstallFakeClient(*platform::fs::ToHostPath(ClientFolder())));
    }
  }

  // The test's own root, made before SetUp opens the log: the log file lies
  // in it, out of the way of every other process that opens (and truncates)
  // a log of the same name. The cases' roots come and go inside it.
  testing_support::ScopedRoot root_;
};

TEST_F(InstallCompleteTest, LinksBySwitchesAndTheUsersDesktopChoice) {
  struct Case {
    const char* name;
    bool desktop_changed;
    std::optional<int32_t> desktop;
    std::optional<int32_t> start_menu;
    bool marked_before;
    bool desktop_link;
    bool marked_after;
    bool start_menu_link;
  } cases[] = {
      {"both by default", false, 1, 1, false, true, true, true},
      {"desktop unticked by the user", true, 0, 1, false, false, true, true},
      {"desktop once-flag set earlier", false, 1, 1, true, false, true, true},
      {"desktop ticked again by the user", true, 1, 0, false, true, true, false},
      {"both off, unchanged", false, 0, 0, false, false, false, false},
      {"other values create nothing", false, 2, -1, false, false, false, false},
      {"absent switches create nothing", false, std::nullopt, std::nullopt, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    Config().desktop_link_changed = c.desktop_changed;
    Config().install_config.create_desktop_link = c.desktop;
    Config().install_config.create_start_menu_link = c.start_menu;
    if (c.marked_before) {
      ASSERT_TRUE(MarkFlag(kDesktopLinkMark).Set());
    }
    CreateLinks();
    EXPECT_EQ(DesktopLinkExists(), c.desktop_link);
    EXPECT_EQ(MarkFlag(kDesktopLinkMark).Get(), c.marked_after);
    EXPECT_EQ(StartMenuLinkExists(), c.start_menu_link);
  }
}

TEST_F(InstallCompleteTest, LaunchProtocolChoosesTheCommandAndReportsIt) {
  struct Case {
    const char* name;
    std::string protocol;
    std::string app_id;
    int32_t pullup_type;
    bool client_there;
    std::string command_prefix;  // of the command reported and delivered
    bool silent;
  } cases[] = {
      {"ready-made command, pullup 1", "nuvarel://app/x?a=1", "com.x", 1, true, "nuvarel://app/x?a=1", false},
      {"ready-made command, pullup 3", "nuvarel://app/x?a=1", "", 3, true, "nuvarel://app/x?a=1", true},
      {"the app's start command", "", "com.x", 1, true, "nuvarel://app/callAppAutoAdaptiveEnv?", false},
      {"the client's activation", "", "", 2, true, "nuvarel://client/windowActive?", true},
      {"no client program", "", "", 1, false, "nuvarel://client/windowActive?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    FreshRootWithClient(root, c.client_there);
    if (!c.client_there) {
      ASSERT_TRUE(platform::fs::CreateDirectories(ClientFolder()));
    }
    Config().install_config.client_pseudo_protocol = c.protocol;
    Config().install_config.app_id = c.app_id;
    Config().install_config.pullup_type = c.pullup_type;
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    LogCallSite("case {}")(c.name);
    LaunchProtocol();

    const auto reports = nuvarel_report::Reporter::GetInstance()->EventsNamed("installer_launch_store");
    ASSERT_EQ(reports.size(), 1u);
    const std::string command = reports[0].params.at("protocol");
    EXPECT_TRUE(command.starts_with(c.command_prefix)) << command;
    EXPECT_EQ(reports[0].params.at("result"), c.client_there ? "1" : "0");
    if (!c.client_there) continue;
    const auto starts = testing_support::WaitForFakeClientStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    std::vector<std::string> argv = json::parse(starts[0])["argv"];
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ(argv[4], command);
    EXPECT_EQ(argv.size() == 7 && argv[5] == "--silent", c.silent) << json(argv).dump();
  }
  // Only the failed hand-over logs its line.
  const std::string log = Log();
  const size_t failed_case = log.find("case no client program\n");
  ASSERT_NE(failed_case, std::string::npos);
  EXPECT_EQ(log.find("[LaunchProtocol]: Fail to launch market!!\n"),
            log.find("[LaunchProtocol]: Fail to launch market!!\n", failed_case));
  EXPECT_NE(log.find("[LaunchProtocol]: Fail to launch market!!\n", failed_case), std::string::npos);
}

// The silent front end's handling of Complete, by install action, install by
// SDK and pullup type: links unless download-only, the SDK's once-flag, the
// completion report, and a launch unless the pullup type is 0.
TEST_F(InstallCompleteTest, SilentCompletion) {
  struct Case {
    const char* name;
    int32_t install_action;
    int32_t install_by_sdk;
    int32_t pullup_type;
    bool links;
    bool sdk_mark;
    bool launched;
  } cases[] = {
      {"download and install", 0, 0, 1, true, false, true},
      {"download only: no links, still reported and launched", 1, 0, 1, false, false, true},
      {"install by the SDK", 2, 1, 2, true, true, true},
      {"pullup 0: no launch, no launch report", 0, 1, 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    FreshRootWithClient(root);
    Config().install_action = c.install_action;
    Config().install_from_sdk = c.install_by_sdk;
    Config().install_config.pullup_type = c.pullup_type;
    Config().install_config.client_pseudo_protocol = "nuvarel://client/windowActive?from=sdk";
    Config().install_config.create_desktop_link = 1;
    Config().install_config.create_start_menu_link = 1;
    Config().desktop_link_changed = false;
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    auto front_end = std::make_shared<InstallSilent>();
    front_end->OnInstallCtrl(InstallNotice(InstallStage::Complete));

    EXPECT_TRUE(front_end->exiting());  // the run is over
    EXPECT_EQ(DesktopLinkExists(), c.links);
    EXPECT_EQ(StartMenuLinkExists(), c.links);
    EXPECT_EQ(MarkFlag(kSdkInstallMark).Get(), c.sdk_mark);
    const auto events = nuvarel_report::Reporter::GetInstance()->Events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    std::vector<std::string> expected = {"common_action"};
    if (c.launched) expected.push_back("installer_launch_store");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(events[0].params.at("state"), "complete");
    if (c.launched) {
      EXPECT_EQ(events[1].params.at("result"), "1");
      EXPECT_EQ(testing_support::WaitForFakeClientStarts(1).size(), 1u);
    } else {
      EXPECT_TRUE(testing_support::FakeClientStarts().empty());
    }
  }
}

}  // namespace
