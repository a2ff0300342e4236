/*
 * Checks the control tree of a parsed skin: lookup by name and kind, which changes call for a new
 * layout, visibility through parents, and the progress range. All but the progress test parse the
 * same small skin through Fixture, each its own copy, so changes made in one test do not reach
 * another. Layout settles the tree, and a later change may mark it again, which the tests read
 * from the root.
 */
#include <gtest/gtest.h>

#include "platform/ui/ui.h"

namespace platform::ui {
namespace {

// The name "twin" is used twice at different depths, for the lookup order. "fixed_text" and
// "auto_text" differ in how their width is set, which decides whether a new text needs a layout.
constexpr char kXml[] = R"(<Window size="100,100">
  <VerticalLayout name="root">
    <HorizontalLayout name="row" height="20">
      <Label/>
      <Button name="twin" width="10" text="first"/>
      <Label name="fixed_text" width="30" text="x"/>
      <Label name="auto_text" autowidth="true" text="x"/>
    </HorizontalLayout>
    <Label name="twin" text="second"/>
    <Option name="opt"/>
    <Edit name="edit"/>
    <Progress name="bar" min="0" max="100"/>
  </VerticalLayout>
</Window>)";

// A failed EXPECT does not stop the test, so this may return null; callers assert on the result
// before using it.
std::unique_ptr<Skin> Fixture() {
  std::string error;
  auto skin = ParseSkin(kXml, "controls.xml", nullptr, &error);
  EXPECT_TRUE(skin) << error;
  return skin;
}

TEST(ControlTreeTest, ControlsAreFoundByNameAndKind) {
  auto skin = Fixture();
  ASSERT_TRUE(skin);
  // The first in document order, depth first.
  ASSERT_TRUE(skin->FindControl("twin"));
  // The button lies deeper than the label of the same name but comes earlier in the document. A
  // search level by level would give "second".
  EXPECT_EQ(skin->FindControl("twin")->text(), u"first");
  EXPECT_EQ(skin->FindControl(""), nullptr);  // unnamed controls are not found
  EXPECT_EQ(skin->FindControl("nothing"), nullptr);
  EXPECT_EQ(skin->FindControl("row")->FindControl("root"), nullptr);  // below, not above

  // Checked downcasts: an option is a button, not the other way round.
  EXPECT_TRUE(skin->Find<Button>("opt"));
  EXPECT_TRUE(skin->Find<Option>("opt"));
  EXPECT_EQ(skin->Find<Option>("twin"), nullptr);
  EXPECT_EQ(skin->Find<Edit>("bar"), nullptr);
  EXPECT_TRUE(skin->Find<Edit>("edit"));
  EXPECT_TRUE(skin->Find<Progress>("bar"));
  EXPECT_EQ(skin->Find<Progress>("nothing"), nullptr);

  // Only layouts hold children.
  Control* label = skin->FindControl("fixed_text");
  // A refused child is reported by a null result, and the label's list stays empty.
  EXPECT_EQ(label->Add(std::make_unique<Control>(ControlKind::kLabel, "child")), nullptr);
  EXPECT_TRUE(label->children().empty());
}

TEST(ControlTreeTest, OnlyChangesThatMoveOrResizeAskForALayout) {
  auto skin = Fixture();
  ASSERT_TRUE(skin);
  const struct Case {
    const char* what;
    void (*change)(Skin&);
    bool relayout;
  } cases[] = {
      {"hide", [](Skin& s) { s.FindControl("edit")->SetVisible(false); }, true},
      {"margin",
       [](Skin& s) {
         s.FindControl("edit")->SetPadding({1, 2, 3, 4});
       },
       true},
      {"width", [](Skin& s) { s.FindControl("edit")->SetFixedWidth(5); }, true},
      {"float",
       [](Skin& s) {
         s.FindControl("edit")->SetFloat(true, {1, 1, 5, 5});
       },
       true},
      {"auto-width text", [](Skin& s) { s.FindControl("auto_text")->SetText(u"longer"); }, true},
      {"auto-width font", [](Skin& s) { s.FindControl("auto_text")->SetFont(1); }, true},
      {"fixed-width text", [](Skin& s) { s.FindControl("fixed_text")->SetText(u"longer"); }, false},
      {"colour", [](Skin& s) { s.FindControl("edit")->SetTextColor(0xffff0055); }, false},
      {"image", [](Skin& s) { s.FindControl("edit")->SetBkImage("/tmp/x.png"); }, false},
      {"enable", [](Skin& s) { s.FindControl("edit")->SetEnabled(false); }, false},
      {"tick", [](Skin& s) { s.Find<Option>("opt")->SetSelected(true); }, false},
      {"value", [](Skin& s) { s.Find<Progress>("bar")->SetValue(50); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one skin and their changes add up. Laying out first clears the mark left by
    // the case before, so the check below sees this change alone.
    skin->Layout();
    ASSERT_FALSE(skin->root->NeedsLayout());
    c.change(*skin);
    EXPECT_EQ(skin->root->NeedsLayout(), c.relayout);
  }
}

TEST(ControlTreeTest, AControlIsShownOnlyWhenItAndEveryParentAre) {
  auto skin = Fixture();
  ASSERT_TRUE(skin);
  Control* button = skin->FindControl("twin");
  skin->FindControl("row")->SetVisible(false);
  // Hiding the row leaves the button's own flag alone; IsShown takes the parents into account.
  EXPECT_TRUE(button->visible());
  EXPECT_FALSE(button->IsShown());
  skin->Layout();
  // After a layout, a control under a hidden parent has an empty rectangle.
  EXPECT_EQ(button->rect(), Rect{});
  skin->FindControl("row")->SetVisible(true);
  EXPECT_TRUE(button->IsShown());
}

TEST(ControlTreeTest, ProgressValueStaysInItsRange) {
  Progress bar("bar");
  const struct Case {
    int min, max, set, value;
  } cases[] = {
      {0, 100, 50, 50}, {0, 100, -1, 0}, {0, 100, 101, 100}, {10, 20, 5, 10}, {10, 10, 11, 10},
  };
  for (const Case& c : cases) {
    bar.SetRange(c.min, c.max);
    bar.SetValue(c.set);
    EXPECT_EQ(bar.value(), c.value) << c.min << ".." << c.max << " set " << c.set;
  }
  bar.SetRange(0, 100);
  bar.SetValue(80);
  bar.SetRange(0, 50);  // a narrower range pulls the value in
  EXPECT_EQ(bar.value(), 50);
  // The value was 50 from the step before. The maximum of 40 is raised to the minimum, 60, and the
  // value follows to 60.
  bar.SetRange(60, 40);  // max below min becomes an empty range at min
  EXPECT_EQ(bar.max(), 60);
  EXPECT_EQ(bar.value(), 60);
}

}  // namespace
}  // namespace platform::ui
