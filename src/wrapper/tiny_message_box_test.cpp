// The message box, headless: its buttons by text, its close codes, its
// reports, the SDK's cancel message for the cards that end the install, the
// support link that leaves it open, and where it opens.
#include "src/wrapper/tiny_message_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "platform/files/fs.h"
#include "src/impl/job_base.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/box_test_fixture.h"
#include "testing/sdk_listener.h"

namespace {

using box_test::BoxTest;
using box_test::FeedbackCall;
using nlohmann::json;
using platform::ui::Rect;
using platform::ui::Window;

// Keeps the order and the repeats of the events. A missing "element_id" makes at() throw, so it
// cannot pass as an empty string.
std::vector<std::string> Elements(const std::vector<nuvarel_report::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.params.at("element_id"));
  return out;
}

// What one exposure of the box reports, in this order; the comparisons below are of vectors, so a
// changed order fails too.
const std::vector<std::string> kBoxElements = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                               "feedback_icon"};

// Every row opens a real modal box. The scripted steps run while ShowTinyMessageBox is still
// inside its modal call, and its return value tells how the last step closed the box.
TEST_F(BoxTest, TheTextsDecideTheButtons) {
  struct Case {
    const char* name;
    std::u16string confirm, cancel;
    bool confirm_shown, cancel_shown;
    int confirm_left;  // where the confirm button sits when shown
    // The last step has to close the box, since the modal call returns only then.
    Step press;
    uint32_t result;
  };
  // The window manager row calls OnCloseRequest instead of pressing a button, so it answers 0
  // where the close button answers 8. The lone confirm stands at 322, against 212 beside a cancel
  // button, through the padding SetTexts gives it.
  const Case cases[] = {
      {"two buttons, cancel", u"退出", u"取消", true, true, 212, ClickOn("cancel_btn"), kMessageBoxCancel},
      {"two buttons, confirm", u"退出", u"取消", true, true, 212, ClickOn("confirm_btn"), kMessageBoxConfirm},
      {"confirm alone moves right", u"确定", u"", true, false, 322, ClickOn("confirm_btn"), kMessageBoxConfirm},
      {"cancel alone", u"", u"取消", false, true, 0, ClickOn("cancel_btn"), kMessageBoxCancel},
      {"no buttons: the close button", u"", u"", false, false, 0, ClickOn("close_btn"), kMessageBoxClosed},
      {"no buttons: the window manager", u"", u"", false, false, 0, [](Window& box) { box.OnCloseRequest(); },
       kMessageBoxSystemClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set at the end of the scripted check. Without it, a script that did not run would skip the
    // expectations inside it and the row would still pass.
    bool checked = false;
    Script({[&](Window& box) {
              // SetTexts has hidden buttons and changed padding by now, so the layout is brought
              // up to date before positions are read.
              box.UpdateLayout();
              const auto* confirm = box.FindControl("confirm_btn");
              const auto* cancel = box.FindControl("cancel_btn");
              EXPECT_EQ(confirm->IsShown(), c.confirm_shown);
              EXPECT_EQ(cancel->IsShown(), c.cancel_shown);
              if (c.confirm_shown) {
                // Left, top, right, bottom: a button 112 wide and 40 high, so 212 gives 212 to 324
                // and 322 gives 322 to 434.
                EXPECT_EQ(confirm->rect(), (Rect{c.confirm_left, 164, c.confirm_left + 112, 204}));
                EXPECT_EQ(confirm->text(), c.confirm);
              }
              // SetTexts leaves the text of a hidden cancel button as it was, so the text is
              // compared only when the button is shown.
              if (c.cancel_shown) {
                EXPECT_EQ(cancel->text(), c.cancel);
              }
              // A hidden confirm button must refuse the click; an accepted one would close the box
              // with 1 before the row's own press.
              if (!c.confirm_shown) {
                EXPECT_FALSE(runtime_->Click(box, "confirm_btn"));
              }
              EXPECT_EQ(box.FindControl("title_label")->text(), u"安装建议");
              EXPECT_EQ(box.FindControl("content_label")->text(), u"该目录所在的E盘不是 NTFS 格式分区");
              // The title argument goes to the title label; the window's own title is expected to
              // be the same in every row.
              EXPECT_EQ(box.title(), u"岚舟拾贝匣");
              checked = true;
            },
            c.press});
    // An advice card: its confirm sends nothing, so no SDK is needed here.
    EXPECT_EQ(ShowTinyMessageBox(nullptr, "removeable_tip_card", "custom_install_card", u"安装建议",
                                 u"该目录所在的E盘不是 NTFS 格式分区", KovoGroupCfg(), c.confirm, c.cancel),
              c.result);
    EXPECT_TRUE(checked);
  }
}

// Adds a listening SDK side to the box fixture. The listener is a member, so it exists before
// SetUp and goes only after TearDown, outliving the ipc context that sends to it.
class BoxSdkTest : public BoxTest {
 protected:
  void SetUp() override {
    BoxTest::SetUp();
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    // A fatal failure in SetUp keeps the test body from running, so no test waits for messages
    // without a listener.
    ASSERT_TRUE(sdk_.ready());
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }
  // Undoes SetUp in reverse: the ipc context goes before the base fixture.
  void TearDown() override {
    ipc::IpcContext::Instance().Uninit();
    BoxTest::TearDown();
  }
  testing_support::SdkListener sdk_;
};

TEST_F(BoxSdkTest, QuitConfirmedAnswersOneAndTellsTheSdkInBothNamespaces) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Comes back as "product_id" in the messages checked below.
  config.sdk_product = "abc";
  config.ResetRunResult();
  // The confirm click's "duration_time" counts from here.
  config.install_start_time = InstallImpl::SteadyNowNs();
  box_test::OwnerWindow owner;
  ASSERT_TRUE(owner.Create({nullptr, u"owner", platform::ui::Point{100, 50}, nullptr}));
  owner.ShowWindow(platform::ui::ShowCommand::kShow);

  Script({ClickOn("confirm_btn")});
  EXPECT_EQ(ShowTinyMessageBox(&owner, "quit_install_card", "installing_card", u"退出安装",
                               u"确定要退出安装岚舟拾贝匣程序吗？", KovoGroupCfg(), u"退出", u"取消"),
            kMessageBoxConfirm);

  // One packet in each namespace (the listener hears the two at once, so
  // their lines may come in either order; the order of the sends shows in
  // the next test).
  const std::vector<json> sent = sdk_.Take(2);
  // Fatal, because the lines below index both packets.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ((std::set<std::string>{sent[0]["ns"], sent[1]["ns"]}), (std::set<std::string>{"Global", "Local"}));
  // One message sent twice, so both copies carry the same id.
  EXPECT_EQ(sent[0]["unique_id"], sent[1]["unique_id"]);
  for (const json& line : sent) {
    EXPECT_EQ(line["msg_id"], kMsgInstallerState);
    // Compared as text, so the order of the keys counts, and so does the absence of others: the
    // nullopt passed to SendInstallerState must add no key.
    EXPECT_EQ(line["data"], R"({"product_id":"abc","state":"cancel_install"})");
  }

  // Modal on the owner: centred on it, the owner without input meanwhile.
  ASSERT_EQ(opened_states_.size(), 1u);
  // The owner is read after the box has closed, the box from the state recorded when it opened.
  const Rect o = runtime_->State(owner).client;
  const Rect b = opened_states_[0].client;
  EXPECT_EQ(b.right - b.left, 464);
  EXPECT_EQ(b.bottom - b.top, 220);
  EXPECT_EQ((b.left + b.right) / 2, (o.left + o.right) / 2);
  EXPECT_EQ((b.top + b.bottom) / 2, (o.top + o.bottom) / 2);
  // The owner must take input again once the call has returned.
  EXPECT_TRUE(runtime_->State(owner).enabled);

  // Shown, clicked (with the time since the install began), closed.
  const auto shown = Events("dt_imp");
  // The end exposures come from the destructor of TinyMessageBox, which has run by the time
  // ShowTinyMessageBox returns.
  const auto closed = Events("dt_imp_end");
  EXPECT_EQ(Elements(shown), kBoxElements);
  EXPECT_EQ(Elements(closed), kBoxElements);
  for (const auto& e : shown) {
    EXPECT_EQ(e.params.at("card_id"), "quit_install_card");
    EXPECT_EQ(e.params.at("source_card_id"), "installing_card");
    EXPECT_EQ(e.params.at("error_code"), "0");
    EXPECT_EQ(e.params.at("page_id"), "popup_install");
  }
  const auto clicks = Events("dt_clck");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].params.at("element_id"), "confirm_btn");
  EXPECT_EQ(clicks[0].params.at("source_card_id"), "installing_card");
  // Only the presence of the key is checked, as the elapsed time differs from run to run.
  EXPECT_EQ(clicks[0].params.count("duration_time"), 1u);
}

TEST_F(BoxSdkTest, OnlyCardsWhoseConfirmEndsTheInstallSendCancel) {
  struct Case {
    const char* card;
    bool sends;
  };
  // The six sending rows are the cards ConfirmEndsInstall lists; a card added there needs a row
  // here as well.
  const Case cases[] = {
      {"quit_install_card", true},     {"install_failed_card", true},    {"install_app_failed_card", true},
      {"check_env_failed_card", true}, {"check_env_cancel_card", true},  {"lite_version_refuse_card", true},
      {"removeable_tip_card", false},  {"existing_install_card", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The product id names the card, so each message tells whose it is.
    GlobalConfig::GetInstance().sdk_product = c.card;
    Script({ClickOn("confirm_btn")});
    EXPECT_EQ(ShowTinyMessageBox(nullptr, c.card, "none_card", u"标题", u"内容", KovoGroupCfg(), u"确定", u""),
              kMessageBoxConfirm)
        << c.card;
    // A sending card is expected twice, as "quit_install_card Global" and "quit_install_card
    // Local", which makes twelve entries for the six cards.
    if (c.sends) {
      expected.push_back(std::string(c.card) + " Global");
      expected.push_back(std::string(c.card) + " Local");
    }
  }
  // A last message of our own marks the end of what the boxes sent.
  SendInstallerState("end_install", "marker", std::nullopt);
  std::vector<std::string> received;
  // Stops at the first copy of the marker, or when the listener has no further line.
  while (auto line = sdk_.Next()) {
    // "data" holds JSON as a string inside the JSON line, so it is parsed a second time.
    const json data = json::parse((*line)["data"].get<std::string>());
    if (data["product_id"] == "marker") break;
    EXPECT_EQ(data["state"], "cancel_install");
    received.push_back(data["product_id"].get<std::string>() + " " + (*line)["ns"].get<std::string>());
  }
  // The two namespaces may arrive in either order, so both lists are sorted. Unlike a set, a
  // sorted list keeps repeats, so a card that sent its message twice would fail.
  std::sort(received.begin(), received.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
}

// With no SDK process both sends fail and are logged: Global first, then Local.
TEST_F(BoxTest, QuitConfirmedSendsGlobalThenLocal) {
  // Built on BoxTest rather than BoxSdkTest, so that no listener answers and both sends fail.
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  ipc::IpcContext::Instance().Init(ipc::Installer);
  Script({ClickOn("confirm_btn")});
  EXPECT_EQ(ShowTinyMessageBox(nullptr, "quit_install_card", "install_start_card", u"退出安装", u"确定要退出吗？",
                               KovoGroupCfg(), u"退出", u"取消"),
            kMessageBoxConfirm);
  // The ipc context and the logger are both stopped before the log is read, so the file is
  // complete when it is searched.
  ipc::IpcContext::Instance().Uninit();
  Logger::GetInstance()->Stop();
  const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
  ASSERT_TRUE(path);
  const std::string log = testing_support::ReadHostFile(*path);
  // Positions in the file stand for the order of the steps: the state line, then the failed Global
  // send, then the failed Local one.
  const auto state = log.find("[SendInstallerState]: send state:cancel_install\n");
  const auto global = log.find("send ipc to pcwuksdk failed. is uac mode:true\n");
  const auto local = log.find("send ipc to pcwuksdk uac failed.is uac mode:false\n");
  // npos is the largest value, so a missing line would satisfy EXPECT_LT as the later one; each
  // line must be found before the order is compared.
  ASSERT_NE(state, std::string::npos) << log;
  ASSERT_NE(global, std::string::npos) << log;
  ASSERT_NE(local, std::string::npos) << log;
  EXPECT_LT(state, global);
  EXPECT_LT(global, local);
}

TEST_F(BoxTest, TheSupportLinkAsksForADiagnosisAndLeavesTheBoxOpen) {
  KovoGroupCfg group;
  group.kovo_group_link = "https://group.example/invite?k=1";
  // The icon and the label are two buttons for the same link. The check between them sees exactly
  // one call, and the label's click works only if the box has stayed open.
  Script({ClickOn("feedback_icon"),
          [&](Window& box) {
            EXPECT_TRUE(box.IsAlive());
            EXPECT_TRUE(runtime_->State(box).visible);
            EXPECT_EQ(feedback_calls_, (std::vector<FeedbackCall>{{"link", group.kovo_group_link, true}}));
          },
          ClickOn("feedback_label"), ClickOn("cancel_btn")});
  // This card's confirm would send "cancel_install"; closing with cancel sends nothing, so no SDK
  // is needed.
  EXPECT_EQ(ShowTinyMessageBox(nullptr, "install_failed_card", "installing_card", u"安装失败", u"请重新安装", group,
                               u"取消安装", u"取消"),
            kMessageBoxCancel);
  EXPECT_EQ(feedback_calls_,
            (std::vector<FeedbackCall>{{"link", group.kovo_group_link, true}, {"link", group.kovo_group_link, true}}));
  // Link clicks are reported under the name of the button pressed, so icon and label stay apart in
  // the events.
  EXPECT_EQ(Elements(Events("dt_clck")), (std::vector<std::string>{"feedback_icon", "feedback_label", "cancel_btn"}));
}

TEST_F(BoxTest, WithoutAParentTheBoxIsCentredOnTheScreen) {
  Script({[&](Window& box) { EXPECT_TRUE(runtime_->State(box).visible); }, ClickOn("close_btn")});
  EXPECT_EQ(ShowTinyMessageBox(nullptr, "existing_install_card", "none_card", u"下载提示",
                               u"检测到有另一安装进程运行中。", KovoGroupCfg(), u"确认", u""),
            kMessageBoxClosed);
  ASSERT_EQ(opened_states_.size(), 1u);
  // The headless screen is 1920 x 1080.
  EXPECT_EQ(opened_states_[0].client, (Rect{728, 430, 1192, 650}));
}

// The modal loop must go on delivering messages posted to the disabled owner, or the install
// thread's notices would wait until the user answers.
TEST_F(BoxTest, TheOwnerKeepsHandlingItsPostsWhileTheBoxIsOpen) {
  box_test::OwnerWindow owner;
  ASSERT_TRUE(owner.Create({nullptr, u"owner", std::nullopt, nullptr}));
  owner.ShowWindow(platform::ui::ShowCommand::kShow);
  constexpr uint32_t kNotice = platform::ui::kMessageUser + 16;
  std::vector<bool> owner_enabled_at_post;
  // Notes at each message whether the owner was enabled, which shows that it was handled while the
  // box was open and not after.
  owner.on_message = [&](platform::ui::Message&) { owner_enabled_at_post.push_back(owner.IsEnabled()); };
  Script({[&](Window&) {
            // Notices from the install thread while the box is open.
            std::thread install_thread([handle = owner.Handle()] {
              // The thread holds only a copy of the handle and does not touch the window object.
              for (int i = 0; i < 3; ++i) handle.Post(kNotice);
            });
            // After the join all three notices are posted, though not yet handled; that is checked
            // in the next step.
            install_thread.join();
          },
          [&](Window&) { EXPECT_EQ(owner.handled.size(), 3u); }, ClickOn("cancel_btn")});
  EXPECT_EQ(ShowTinyMessageBox(&owner, "quit_install_card", "installing_card", u"退出安装", u"确定要退出吗？",
                               KovoGroupCfg(), u"退出", u"取消"),
            kMessageBoxCancel);
  EXPECT_EQ(owner.handled, (std::vector<uint32_t>{kNotice, kNotice, kNotice}));
  // Disabled each time: the modal box blocks the owner's input, not its posted messages.
  EXPECT_EQ(owner_enabled_at_post, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(owner.IsEnabled());
}

// At start-up there is no window yet; without a display no box can be shown
// and the call answers 0 at once, its card still reported.
TEST(MessageBoxWithoutDisplay, AnswersZero) {
  // A plain TEST without the box fixture, so it sets up its own root and clears the events itself.
  testing_support::ScopedRoot root;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // The reporter is shared by the whole process, so events of earlier tests would be counted
  // below.
  nuvarel_report::Reporter::GetInstance()->ClearEvents();
  EXPECT_EQ(ShowTinyMessageBox(nullptr, "existing_install_card", "none_card", u"下载提示", u"内容", KovoGroupCfg(),
                               u"确认", u""),
            kMessageBoxSystemClose);
  // One event for each entry of kBoxElements. ShowTinyMessageBox reports the card before it tries
  // to open the window, and the box's destructor reports its end even if none opened.
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_imp").size(), 5u);
  EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_imp_end").size(), 5u);
}

}  // namespace
