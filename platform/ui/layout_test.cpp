/*
 * Checks the rectangles that layout gives to controls, first with small skins written inline, then
 * with a main window's skin read from the test data. A test parses a skin, may change controls as
 * the program would, runs Layout and compares rectangles found by control name. Changes have to
 * come before Layout, since the rectangles are worked out there. The inline skins use a measure
 * with fixed character widths, so their expected numbers can be added up by hand.
 */
#include <gtest/gtest.h>

#include "platform/ui/ui.h"
#include "testing/scoped_root.h"

namespace platform::ui {

// GoogleTest finds this through Rect's own namespace, so it has to stay outside the unnamed one;
// failures then show the four edges instead of raw bytes.
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

// Ten pixels a character, so text widths are easy to add up.
class TenPerChar : public TextMeasure {
 public:
  // Counts UTF-16 units and ignores the font, so a character made of two units would measure 20.
  int TextWidth(std::u16string_view text, const Font*) const override { return static_cast<int>(text.size()) * 10; }
};

// Does not end the test despite its name: a parse error is recorded and null returned, so callers
// assert on the result before using it.
std::unique_ptr<Skin> ParseOrDie(std::string_view xml) {
  std::string error;
  auto skin = ParseSkin(xml, "test.xml", nullptr, &error);
  EXPECT_TRUE(skin) << error;
  return skin;
}

struct Expected {
  const char* name;
  Rect rect;
};

// The rectangles are left, top, right, bottom. A missing control ends this list, but the calling
// test goes on, because ASSERT leaves just the function it stands in.
void ExpectRects(const Skin& skin, std::initializer_list<Expected> expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Control* control = skin.FindControl(e.name);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->rect(), e.rect);
  }
}

TEST(LayoutTest, ChildrenStackWithPaddingFixedSizesSharesFloatsAndAutoWidth) {
  // Along the row, a takes 40 + 10, b takes 20 + 2 and auto takes 30 + 5, which makes the 107
  // subtracted below. The remaining 83 split into 41 for fill1 and 42 for fill2. The hidden label
  // and the two floating buttons take no part in that sum.
  auto skin = ParseOrDie(R"(<Window size="200,100">
  <VerticalLayout name="root">
    <HorizontalLayout name="row" height="30" padding="5,4,5,0">
      <Label name="a" width="40" padding="10,2,0,0"/>
      <Label name="hidden" width="50" visible="false"/>
      <Label name="fill1"/>
      <Label name="b" width="20" height="10" padding="0,0,2,0"/>
      <Label name="fill2"/>
      <Button name="floating" float="true" pos="100,5,130,25"/>
      <Button name="corner_only" float="true" pos="3,4,0,0" width="8" height="6"/>
      <Label name="auto" autowidth="true" text="ab中" textpadding="2,0,3,0"/>
    </HorizontalLayout>
    <Label name="middle"/>
    <Label name="bottom" height="20" padding="0,0,0,6"/>
  </VerticalLayout>
</Window>)");
  ASSERT_TRUE(skin);
  // A freshly parsed skin is waiting for layout, and Layout clears the mark.
  EXPECT_TRUE(skin->root->NeedsLayout());
  skin->Layout({}, TenPerChar());
  EXPECT_FALSE(skin->root->NeedsLayout());
  // Down the column, the row uses 4 + 30 and bottom uses 20 + 6, so middle gets 100 - 34 - 26 =
  // 40, from 34 to 74.
  ExpectRects(*skin, {
                         {"root", {0, 0, 200, 100}},  // the window's size when none is given
                         {"row", {5, 4, 195, 34}},
                         // Across the row a child fills the height less its padding.
                         {"a", {15, 6, 55, 34}},
                         {"hidden", {}},  // takes no space
                         // 190 wide less 107 for the fixed ones and paddings: 83 shared, the
                         // last sharer taking the odd pixel.
                         {"fill1", {55, 4, 96, 34}},
                         {"b", {96, 4, 116, 14}},
                         {"fill2", {118, 4, 160, 34}},
                         {"auto", {160, 4, 195, 34}},      // 3 characters and 5 of text padding
                         {"floating", {105, 9, 135, 29}},  // pos is relative to the parent
                         {"corner_only", {8, 8, 16, 14}},  // a pos without its far corner keeps the size
                         {"middle", {0, 34, 200, 74}},
                         {"bottom", {0, 74, 200, 94}},
                     });

  // At a height of 60 the fixed children use all of it, 34 + 26, so middle shrinks to no height
  // while still taking the new width.
  skin->Layout({300, 60}, TenPerChar());  // another client size
  ExpectRects(*skin, {{"root", {0, 0, 300, 60}}, {"middle", {0, 34, 300, 34}}});
}

TEST(LayoutTest, AutoWidthInAColumnIsAtMostTheRoomThereIs) {
  auto skin = ParseOrDie(R"(<Window size="100,50">
  <VerticalLayout>
    <Label name="short" height="10" padding="10,0,10,0" autowidth="true" text="abc"/>
    <Label name="long" height="10" padding="10,0,10,0" autowidth="true"/>
  </VerticalLayout>
</Window>)");
  ASSERT_TRUE(skin);
  // Set after parsing, so the width has to follow the current text. Its 16 characters want 160,
  // but the column leaves 100 - 10 - 10 = 80, so the label ends at 90. The short one needs 30 and
  // ends at 40.
  skin->FindControl("long")->SetText(u"abcdefghijklmnop");
  skin->Layout({}, TenPerChar());
  ExpectRects(*skin, {{"short", {10, 0, 40, 10}}, {"long", {10, 10, 90, 20}}});
}

TEST(LayoutTest, EstimatedTextIsFullWidthForCjkAndHalfForTheRest) {
  // At size 16 a CJK character counts 16 and a Latin letter 8.
  Font font{.id = 0, .name = "x", .size = 16};
  const TextMeasure& measure = EstimatingTextMeasure();
  EXPECT_EQ(measure.TextWidth(u"ab中", &font), 8 + 8 + 16);
  // Counting units instead of characters would give 32 here.
  EXPECT_EQ(measure.TextWidth(u"\U0002000B", &font), 16);  // one character in two units
  EXPECT_EQ(measure.TextWidth(u"ab", nullptr), 12);        // 12 px without a font
}

// The install window's shape, as its skin describes it.
class MainWindowLayoutTest : public ::testing::Test {
 protected:
  // GoogleTest does not run a test's body after a fatal failure in SetUp, so the tests use skin_
  // without checking it again.
  void SetUp() override {
    const std::string xml =
        testing_support::ReadHostFile(std::string(NUVAREL_SOURCE_DIR) + "/platform/ui/testdata/main_window.xml");
    ASSERT_FALSE(xml.empty());
    skin_ = ParseOrDie(xml);
    ASSERT_TRUE(skin_);
  }
  // Records the missing name, because callers use the result at once in the same expression.
  Control* Get(const char* name) {
    Control* control = skin_->FindControl(name);
    EXPECT_TRUE(control) << name;
    return control;
  }
  // Parsed anew for each test, as GoogleTest builds a new fixture object every time, so changes
  // made by one test do not reach another.
  std::unique_ptr<Skin> skin_;
};

// Nothing is changed before Layout, so these numbers come from the skin alone. The install button
// is centred, with 258 free on both sides of its 148, and the hidden app_logo_card has an empty
// rectangle.
TEST_F(MainWindowLayoutTest, StartPageAsTheSkinAloneShowsIt) {
  skin_->Layout();
  ExpectRects(*skin_, {
                          {"main_card", {0, 0, 664, 480}},
                          {"main_display_card", {0, 32, 664, 355}},
                          {"main_logo_card", {0, 100, 664, 260}},
                          {"install_btn", {258, 284, 406, 326}},
                          {"app_logo_card", {}},
                          {"install_start_card", {0, 427, 664, 449}},
                          {"authorize_option", {32, 430, 48, 446}},
                          {"expand_btn", {520, 431, 536, 447}},
                          {"expand_label", {544, 427, 640, 449}},  // the width left over
                      });
  // The skin starts with the button disabled and the option not selected; enabling them is left to
  // the program.
  EXPECT_FALSE(skin_->FindControl("install_btn")->enabled());
  EXPECT_FALSE(skin_->Find<Option>("authorize_option")->selected());
}

TEST_F(MainWindowLayoutTest, MarginsAndHiddenControlsChangedByTheProgramMoveTheRest) {
  // What the window does at start: the partner tag hidden, the minimise
  // button moved, the hardware requirement link hidden.
  Get("title_tag_label")->SetVisible(false);
  // The new left padding counts from the end of the notice label: 262 + 340 = 602. The close
  // button follows from there.
  Get("mini_btn")->SetPadding({340, 16, 0, 0});
  Get("config_req_btn")->SetVisible(false);
  // The button starts at 522 and is 16 wide; with 8 of right padding the label begins at 546,
  // while its right edge stays at 640.
  Get("expand_btn")->SetPadding({262, 4, 8, 0});
  // Changing padding or visibility by code has to mark the root, or a window would keep its old
  // rectangles.
  ASSERT_TRUE(skin_->root->NeedsLayout());
  skin_->Layout();
  ExpectRects(*skin_, {
                          {"service_notice_label", {112, 18, 262, 34}},
                          {"mini_btn", {602, 16, 618, 32}},
                          {"close_btn", {634, 16, 650, 32}},
                          {"expand_btn", {522, 431, 538, 447}},
                          {"expand_label", {546, 427, 640, 449}},
                      });
}

// The card's top stays at 461 and its bottom follows the window's height, 596 - 461 = 135 with all
// rows shown.
TEST_F(MainWindowLayoutTest, CustomCardFillsTheTallerWindowAndRowsFollowHiddenOnes) {
  Get("custom_install_card")->SetVisible(true);
  // Hiding the space row moves the options panel up by 24, from 559 to 535: the row's 16 and the
  // gap of 8 above it. A hidden row has an empty rectangle.
  const struct Case {
    const char* what;
    int window_height;
    bool options, space;
    Rect card, space_info, options_panel;
  } cases[] = {
      {"all rows", 596, true, true, {0, 461, 664, 596}, {0, 531, 664, 547}, {0, 559, 664, 581}},
      {"options hidden", 580, false, true, {0, 461, 664, 580}, {0, 531, 664, 547}, {}},
      {"no disk space needed", 580, true, false, {0, 461, 664, 580}, {}, {0, 535, 664, 557}},
      {"both hidden", 564, false, false, {0, 461, 664, 564}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both rows are set in every case, because the skin is reused and would otherwise keep the
    // visibility left by the case before.
    Get("options_panel")->SetVisible(c.options);
    Get("space_info_layout")->SetVisible(c.space);
    skin_->Layout({664, c.window_height});
    ExpectRects(*skin_, {
                            {"custom_install_card", c.card},
                            {"browse_label", {32, 461, 664, 483}},
                            {"install_path_edit", {32, 491, 632, 523}},
                            {"browse_btn", {558, 493, 630, 521}},  // floating at 558,2 in its row
                            {"disk_label", {48, 497, 88, 519}},
                            {"space_info_layout", c.space_info},
                            {"options_panel", c.options_panel},
                        });
  }
  // The last case hid this row, so it is shown again to check the two labels inside it, which
  // stand side by side, 150 wide each.
  Get("space_info_layout")->SetVisible(true);
  skin_->Layout({664, 596});
  ExpectRects(*skin_, {{"need_space_label", {25, 531, 175, 547}}, {"left_space_label", {175, 531, 325, 547}}});
}

// Swaps the start page's cards for the installing ones. The install button was not hidden itself,
// but its rectangle is empty because the card around it is hidden.
TEST_F(MainWindowLayoutTest, InstallingPage) {
  Get("main_display_card")->SetVisible(false);
  Get("installing_display_card")->SetVisible(true);
  Get("install_start_card")->SetVisible(false);
  Get("installing_card")->SetVisible(true);
  skin_->Layout();
  // The percent label ends at 542, where the feedback icon begins, and the brand hint ends at 449
  // with the card's own bottom edge.
  ExpectRects(*skin_, {
                          {"install_btn", {}},
                          {"carousel_0_btn", {305, 332, 317, 344}},
                          {"carousel_3_btn", {344, 332, 356, 344}},
                          {"installing_card", {0, 387, 664, 449}},
                          {"installing_precent_label", {32, 387, 542, 409}},
                          {"feedback_icon", {542, 387, 559, 404}},
                          {"installing_progress", {32, 417, 632, 423}},
                          {"installing_brand_hint", {32, 431, 646, 449}},
                      });
}

}  // namespace
}  // namespace platform::ui
