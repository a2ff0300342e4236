// The feedback tip box, headless: each button's result and action, with the
// diagnosis option ticked (as it opens) and unticked, and its reports.
#include "src/wrapper/feedback_tip_box.h"

#include <gtest/gtest.h>

#include "src/wrapper/box_test_fixture.h"
#include "src/wrapper/tiny_message_box.h"

namespace {

using box_test::BoxTest;
using box_test::FeedbackCall;
using platform::ui::Window;

// Each case shows the real box, clicks through it by script and then checks three things: the
// returned code, the recorded feedback call and the reports.
TEST_F(BoxTest, EachButtonOfTheFeedbackBoxWithAndWithoutTheDiagnosis) {
  KovoGroupCfg group;
  group.kovo_group_link = "https://group.example/invite?k=2";
  struct Case {
    const char* name;
    // Clicks the option once before the button; since it opens ticked, one click clears it.
    bool untick;
    const char* button;
    uint32_t result;
    // What the recording actions should have seen: the kind of call, the link (empty for the page)
    // and the diagnosis choice. Closing expects none.
    std::vector<FeedbackCall> calls;
    const char* setup;  // the click's "setup", or nullptr for none
  };
  const Case cases[] = {
      {"group, ticked", false, "joinkovo_btn", 1, {{"link", group.kovo_group_link, true}}, "enable"},
      {"group, unticked", true, "joinkovo_btn", 1, {{"link", group.kovo_group_link, false}}, "disable"},
      {"forum, ticked", false, "forum_btn", 2, {{"page", "", true}}, "enable"},
      {"forum, unticked", true, "forum_btn", 2, {{"page", "", false}}, "disable"},
      {"close", false, "close_btn", kMessageBoxClosed, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls and events pile up across the cases; without clearing both, the second case would find
    // two clicks where one is expected.
    feedback_calls_.clear();
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    std::vector<Step> steps;
    steps.push_back([](Window& box) { EXPECT_TRUE(box.Find<platform::ui::Option>("diagnosis_option")->selected()); });
    if (c.untick) steps.push_back(ClickOn("diagnosis_option"));
    steps.push_back(ClickOn(c.button));
    // The steps must be handed over first, because ShowFeedbackTipBox returns only after the box
    // has closed.
    Script(steps);
    EXPECT_EQ(ShowFeedbackTipBox(nullptr, "installing_card", group), c.result);
    EXPECT_EQ(feedback_calls_, c.calls);

    const auto clicks = Events("dt_clck");
    // An assertion rather than an expectation, since the lines below index the first click.
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].params.at("card_id"), "install_feedback_tip_card");
    EXPECT_EQ(clicks[0].params.at("element_id"), c.button);
    EXPECT_EQ(clicks[0].params.at("source_card_id"), "installing_card");
    if (c.setup) {
      EXPECT_EQ(clicks[0].params.at("setup"), c.setup);
    } else {
      // The close button reports with empty parameters, so the key must be absent, not just empty.
      EXPECT_EQ(clicks[0].params.count("setup"), 0u);
    }
    // Shown and closed reports must each name the same three buttons in this order; the diagnosis
    // option is not among them.
    for (const char* kind : {"dt_imp", "dt_imp_end"}) {
      std::vector<std::string> elements;
      for (const auto& e : Events(kind)) {
        EXPECT_EQ(e.params.at("card_id"), "install_feedback_tip_card");
        elements.push_back(e.params.at("element_id"));
      }
      EXPECT_EQ(elements, (std::vector<std::string>{"close_btn", "joinkovo_btn", "forum_btn"})) << kind;
    }
  }
}

TEST_F(BoxTest, TheFeedbackBoxIsModalOnItsOwner) {
  box_test::OwnerWindow owner;
  ASSERT_TRUE(owner.Create({nullptr, u"owner", platform::ui::Point{300, 200}, nullptr}));
  owner.ShowWindow(platform::ui::ShowCommand::kShow);
  // The steps capture the owner by reference, which holds because they run inside the
  // ShowFeedbackTipBox call below.
  Script({[&](Window& box) {
            EXPECT_FALSE(owner.IsEnabled());
            const auto b = runtime_->State(box).client;
            const auto o = runtime_->State(owner).client;
            EXPECT_EQ(b.right - b.left, 474);
            // Compares the midpoints of both client areas, so the box must be centred horizontally
            // on its owner.
            EXPECT_EQ((b.left + b.right) / 2, (o.left + o.right) / 2);
            EXPECT_EQ(box.title(), u"岚舟拾贝匣");
          },
          [&](Window& box) { box.OnCloseRequest(); }});
  // A close request does not pass through Notify, so no button code is set and the result is 0.
  EXPECT_EQ(ShowFeedbackTipBox(&owner, "installing_card", KovoGroupCfg()), 0u);
  EXPECT_TRUE(owner.IsEnabled());
  EXPECT_TRUE(feedback_calls_.empty());
}

}  // namespace
