// Where the skins put the controls, on the pages the windows show.
#include <gtest/gtest.h>

#include "skin/skin_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui::skin_test {
namespace {

// Pins the pixel rectangles of named controls in the main, message box and feedback skins, so a
// change in a skin or in the layout code shows up as a moved control. Each test loads a skin from
// the archive the fixture holds, sets visibility and text as a window would, calls Layout and
// hands a table of these name and rectangle pairs to ExpectRects. The rectangles compared are
// those of the latest Layout call, so state has to be set before it and every later change needs
// another one.
struct Expected {
  const char* name;
  Rect rect;
};

// A wrong rectangle is recorded and the list goes on, but a missing control ends this call at
// once, leaving the rest of the list unchecked. That fatal assertion returns only from this
// helper: the calling test continues with its next statement.
void ExpectRects(const Skin& skin, std::initializer_list<Expected> expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Control* control = skin.FindControl(e.name);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->rect(), e.rect);
  }
}

class SkinLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = EmbeddedArchive();
    // A fatal failure in SetUp keeps the test body from running, so the tests dereference archive_
    // without a check of their own.
    ASSERT_TRUE(archive_);
  }
  // Declared before archive_, so it is built first and destroyed after the archive is released.
  testing_support::ScopedRoot root_;
  std::shared_ptr<const SkinArchive> archive_;
};

TEST_F(SkinLayoutTest, StartPage) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  // The empty size leaves the window's dimensions to the skin; the logo card is expected to span
  // 664.
  skin->Layout({}, FontTextMeasure());
  ExpectRects(*skin, {
                         {"service_notice_label", {112, 18, 262, 34}},
                         {"mini_btn", {602, 16, 618, 32}},
                         {"close_btn", {634, 16, 650, 32}},
                         {"main_logo_card", {0, 100, 664, 260}},
                         {"install_btn", {258, 284, 406, 326}},
                         {"authorize_option", {32, 430, 48, 446}},
                         {"agreement_label", {132, 427, 196, 449}},
                         {"policy_label", {196, 427, 260, 449}},
                         {"expand_btn", {522, 431, 538, 447}},
                         {"expand_label", {546, 427, 640, 449}},
                     });
}

// The custom card opens the window to 596 rows, 580 without the disk space
// row or without the shortcut options (an engine-only run), 564 without
// both; each row then follows the one above it and the last one stays
// inside the window.
TEST_F(SkinLayoutTest, CustomInstallCardAtItsThreeHeights) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  skin->root->SetBkImage("img/bkg_custom_install.png");
  skin->FindControl("custom_install_card")->SetVisible(true);
  const struct Case {
    const char* what;
    int height;
    bool space, options;
    // An empty rectangle stands for a hidden row. Without the space row the options move up 24
    // pixels, from 559 to 535, while the window loses only 16, so the gap below them grows from 15
    // to 23.
    Rect space_row, options_row;
  } cases[] = {
      {"every row", 596, true, true, {0, 531, 664, 547}, {0, 559, 664, 581}},
      {"no disk space needed", 580, false, true, {}, {0, 535, 664, 557}},
      {"engine only", 580, true, false, {0, 531, 664, 547}, {}},
      {"engine only, no disk space needed", 564, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One skin serves all the cases, so both flags are set on every pass. The second case thereby
    // also checks that a row hidden after being laid out loses its old rectangle.
    skin->FindControl("space_info_layout")->SetVisible(c.space);
    skin->FindControl("options_panel")->SetVisible(c.options);
    skin->Layout({664, c.height}, FontTextMeasure());
    ExpectRects(*skin, {
                           {"main_card", {0, 0, 664, c.height}},
                           {"install_btn", {258, 284, 406, 326}},
                           {"custom_install_card", {0, 461, 664, c.height}},
                           {"browse_label", {32, 461, 664, 483}},
                           {"install_path_edit", {32, 491, 632, 523}},
                           {"browse_btn", {558, 493, 630, 521}},
                           {"disk_label", {48, 497, 88, 519}},
                           {"space_info_layout", c.space_row},
                           {"options_panel", c.options_row},
                       });
    if (c.space) {
      ExpectRects(*skin, {{"need_space_label", {25, 531, 175, 547}}, {"left_space_label", {175, 531, 325, 547}}});
    }
    if (c.options) {
      // The 16 pixel boxes sit centred in a 22 pixel row, (22 - 16) / 2 = 3 below its top: 562
      // with the space row, 538 without.
      const int top = c.options_row.top + 3;
      ExpectRects(*skin, {{"start_menu_option", {32, top, 48, top + 16}},
                          {"desktop_link_option", {184, top, 200, top + 16}},
                          {"auto_start_option", {350, top, 366, top + 16}}});
    }
  }
}

TEST_F(SkinLayoutTest, InstallingPage) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  skin->FindControl("main_display_card")->SetVisible(false);
  skin->FindControl("install_start_card")->SetVisible(false);
  skin->FindControl("installing_display_card")->SetVisible(true);
  skin->FindControl("installing_card")->SetVisible(true);
  skin->Layout({}, FontTextMeasure());
  // The carousel buttons are 12 wide and 13 apart, which puts number 3 at 305 + 3 * 13 = 344.
  ExpectRects(*skin, {
                         {"display_card", {0, 0, 664, 355}},
                         {"carousel_0_btn", {305, 332, 317, 344}},
                         {"carousel_1_btn", {318, 332, 330, 344}},
                         {"carousel_3_btn", {344, 332, 356, 344}},
                         {"installing_precent_label", {32, 387, 542, 409}},
                         {"feedback_icon", {542, 387, 559, 404}},
                         {"feedback_label", {561, 387, 636, 409}},
                         {"installing_progress", {32, 417, 632, 423}},
                         {"installing_brand_hint", {32, 431, 646, 449}},
                     });
}

// The message box with two buttons, with only the confirm button (moved
// right by the code) and the feedback box.
TEST_F(SkinLayoutTest, Boxes) {
  auto box = Load(*archive_, kMessageBoxSkin);
  ASSERT_TRUE(box);
  // The content is as wide as its text, at most the room there is, and
  // wraps inside it.
  box->FindControl("content_label")->SetText(std::u16string(40, u'字'));
  box->Layout({}, FontTextMeasure());
  ExpectRects(*box, {
                        {"close_btn", {432, 16, 448, 32}},
                        {"title_label", {32, 34, 464, 78}},
                        {"content_label", {32, 86, 432, 164}},
                        {"feedback_icon", {32, 176, 49, 193}},
                        {"feedback_label", {51, 176, 126, 193}},
                        {"confirm_btn", {212, 164, 324, 204}},
                        {"cancel_btn", {332, 164, 444, 204}},
                    });
  box->FindControl("cancel_btn")->SetVisible(false);
  // The left padding counts from the right edge of feedback_label: 126 + 196 = 322.
  box->FindControl("confirm_btn")->SetPadding({196, 0, 0, 0});
  box->Layout({}, FontTextMeasure());
  // The second layout must also clear the rectangle cancel_btn got from the first.
  ExpectRects(*box, {{"confirm_btn", {322, 164, 434, 204}}, {"cancel_btn", {}}});

  auto feedback = Load(*archive_, kFeedbackBoxSkin);
  ASSERT_TRUE(feedback);
  feedback->Layout({}, FontTextMeasure());
  // Both buttons keep the message box's 112 pixel width and 8 pixel gap but sit 8 further right.
  ExpectRects(*feedback, {
                             {"close_btn", {432, 16, 448, 32}},
                             {"content_label", {32, 86, 442, 164}},
                             {"diagnosis_option", {32, 176, 48, 192}},
                             {"diagnosis_label", {50, 176, 190, 193}},
                             {"joinkovo_btn", {220, 164, 332, 204}},
                             {"forum_btn", {340, 164, 452, 204}},
                         });
}

}  // namespace
}  // namespace platform::ui::skin_test
