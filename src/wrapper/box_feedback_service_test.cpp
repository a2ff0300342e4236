// The message box's support link with the feedback service itself: two
// clicks start one diagnosis upload (the second falls inside the 60 s
// spacing), the key lands on the clipboard, and the box stays open for the
// user's answer. The upload goes to a local server; the desktop's opener is
// the test child; the clipboard is a private X server's.
#include <gtest/gtest.h>

#include <chrono>

#include "common/env/multi_inst.h"
#include "common/feedback/diagnosis_log.h"
#include "platform/desktop/clipboard.h"
#include "platform/files/folder_maker.h"
#include "platform/machine/root_dir.h"
#include "src/tool/diagnosis_upload.h"
#include "src/wrapper/box_test_fixture.h"
#include "src/wrapper/tiny_message_box.h"
#include "testing/proc_tree.h"
#include "testing/test_child.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
using box_test::BoxTest;
using platform::ui::Window;

TEST_F(BoxTest, TheSupportLinkStartsOneUploadAndCopiesItsKeyWhileTheBoxStaysOpen) {
  testing_support::ScopedXvfb x;  // the clipboard's server
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE(platform::root::EnsureLayout());
  testing_support::ProcTree tree(
      root_, nlohmann::json{{"journalctl", ""}, {"shell_open", testing_support::TestChildPath().string()}});
  MultiInst::GetInstance().Init(u"Nuvarel");
  diagnosis::SetDiagnosisLogSources({[] { return std::vector<std::string>{}; }, [] { return EnvDescription{}; }});
  testing_support::TestCa ca(root_.path() / "ca");
  ASSERT_TRUE(ca.ok());
  testing_support::WebApiServer server(&ca);
  ASSERT_TRUE(server.Start());
  server.Script("/upload/callback_log", testing_support::ScriptedReply::Body("ok"));
  testing_support::ScopedDeployment deployment(
      root_.path() / "deployment.json",
      nlohmann::json{{"extra_ca_bundle", ca.ca_path().string()},
                     {"diagnosis_upload", {{"production_host", server.HostPort()}, {"test_host", "127.0.0.1:9"}}}});
  box_feedback::SetFeedbackActions({});  // the service's own actions

  KovoGroupCfg group;
  group.kovo_group_link = "https://join.example/group/invite?v=1";
  std::vector<std::optional<std::string>> clipboard;
  auto copy_clipboard = [&](Window& box) {
    EXPECT_TRUE(box.IsAlive());
    EXPECT_TRUE(runtime_->State(box).visible);
    clipboard.push_back(platform::clipboard::ReadText());
  };
  Script({ClickOn("feedback_icon"), copy_clipboard, ClickOn("feedback_icon"), copy_clipboard, ClickOn("cancel_btn")});
  EXPECT_EQ(ShowTinyMessageBox(nullptr, "install_failed_card", "installing_card", u"安装失败", u"请重新安装", group,
                               u"取消安装", u"取消"),
            kMessageBoxCancel);

  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  StopDiagnosisUploads();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string key = requests[0].query.substr(std::string("remote_path=").size());
  ASSERT_EQ(clipboard.size(), 2u);
  for (const auto& text : clipboard) {
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, text->find('\n')), "Diagnosis Path: " + key);
  }
}

}  // namespace
