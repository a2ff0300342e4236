// The boxes and the run's stop, headless: a stop closes the box that waits
// for the user, and no box opens once the run stops.
#include "src/wrapper/box_window.h"

#include <gtest/gtest.h>

#include "platform/process/process_stop.h"
#include "src/wrapper/box_test_fixture.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/tiny_message_box.h"

namespace {

using box_test::BoxTest;
using platform::ui::Window;

uint32_t ShowQuitBox() {
  return ShowTinyMessageBox(nullptr, "quit_install_card", "installing_card", u"退出安装", u"确定要退出安装吗？",
                            KovoGroupCfg(), u"退出", u"取消");
}

TEST_F(BoxTest, TheRunsStopClosesTheWaitingBoxAndNoneOpensAfterIt) {
  Script({[](Window&) { platform::RequestProcessStop(); },
          // Reached only when the stop left the box waiting.
          [](Window& box) {
            ADD_FAILURE() << "the stop left the box open";
            box.Close(kMessageBoxCancel);
          }});
  EXPECT_EQ(ShowQuitBox(), kMessageBoxSystemClose);
  ASSERT_EQ(opened_states_.size(), 1u);
  // Answered as closed by the window manager, with nothing clicked.
  EXPECT_TRUE(Events("dt_clck").empty());

  Script({[](Window& box) {
    ADD_FAILURE() << "a box opened after the stop";
    box.Close(kMessageBoxCancel);
  }});
  EXPECT_EQ(ShowQuitBox(), kMessageBoxSystemClose);
  EXPECT_EQ(ShowFeedbackTipBox(nullptr, "installing_card", KovoGroupCfg()), 0u);
  EXPECT_EQ(opened_states_.size(), 1u);
  platform::ResetProcessStopForTesting();
}

}  // namespace
