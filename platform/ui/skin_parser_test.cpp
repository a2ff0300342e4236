/*
 * Checks what ParseSkin makes of skin XML in its three outcomes: a complete tree, a null result
 * with a message, and a tree that carries warnings. Input goes in as literal strings, mostly
 * through a small helper that fixes the file name, and the results are read back through the
 * skin's lookups and the controls' getters. The tests share no changing state, so they can run in
 * any order. Messages are matched by their text and line numbers, so rewording one in the parser
 * or shifting a line break in the XML here breaks an expectation.
 */
#include <gtest/gtest.h>

#include "platform/ui/ui.h"
#include "platform/ui/zip_for_tests.h"

namespace platform::ui {
namespace {

// Every control kind and every attribute the toolkit reads, once.
constexpr char kFixture[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="464,220" mininfo="200,100" maxinfo="664,588" caption="0,0,0,32" bktrans="true"
        roundcorner="4,4" showshadow="true" shadowsize="2" shadowcolor="#ff333333">
  <Font id="0" name="微软雅黑" size="24"/>
  <Font id="2" name="微软雅黑" size="18" bold="true" italic="true" underline="true"/>
  <VerticalLayout name="root" bkimage="img/bkg.png" bkcolor="#858585">
    <Label name="content_label" height="78" padding="32,8,32,0" text="若您在使用过程中遇到问题"
           textcolor="ff4d4d4d" disabledtextcolor="0xff999999" font="2" align="top"
           textpadding="1,2,3,4" wordwrap="true" autowidth="true"/>
    <HorizontalLayout name="row" padding="0,0,0,12" visible="false">
      <Button name="confirm_btn" width="112" height="40" enabled="false"
              normalimage="img/n.png" hotimage="img/h.png" pushedimage="img/p.png"
              disabledimage="img/d.png"/>
      <Option name="diagnosis_option" width="16" height="16" selected="true"
              normalimage="img/n.png" selectedimage="img/s.png"/>
    </HorizontalLayout>
    <Edit name="install_path_edit" readonly="true" focusbordercolor="#fff2f2f2"
          nativebkcolor="fff2f2f2" float="true" pos="558,2,630,30"/>
    <Progress name="installing_progress" min="10" max="20" value="15" borderround="3,3"
              bkimage="img/track.png" foreimage="img/fill.png"/>
  </VerticalLayout>
</Window>)";

// Fixes the file name to box.xml, which the expected error fragments rely on. With the default
// null archive, image names are not looked up, so a skin may name pictures that exist nowhere and
// still parse without warnings.
std::unique_ptr<Skin> Parse(std::string_view xml, std::string* error = nullptr, const SkinArchive* archive = nullptr) {
  std::string ignored;
  // A caller that does not want the message still gives ParseSkin a real string to write to;
  // `ignored` lives until the call returns.
  return ParseSkin(xml, "box.xml", archive, error ? error : &ignored);
}

TEST(SkinParserTest, WindowFontsAndEveryControlAttributeAreRead) {
  std::string error;
  auto skin = Parse(kFixture, &error);
  ASSERT_TRUE(skin) << error;
  // The streamed operand is evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(skin->warnings.empty()) << skin->warnings.front();

  const WindowAttributes& w = skin->window;
  EXPECT_EQ(w.size, (Size{464, 220}));
  EXPECT_EQ(w.min_size, (Size{200, 100}));
  EXPECT_EQ(w.max_size, (Size{664, 588}));
  EXPECT_EQ(w.caption, (Rect{0, 0, 0, 32}));
  EXPECT_TRUE(w.transparent_background);
  EXPECT_EQ(w.round_corner, (Size{4, 4}));
  EXPECT_TRUE(w.show_shadow);
  EXPECT_EQ(w.shadow_size, 2);
  EXPECT_EQ(w.shadow_color, 0xff333333u);

  ASSERT_EQ(skin->fonts.size(), 2u);
  EXPECT_EQ(skin->fonts[0].name, "微软雅黑");
  EXPECT_EQ(skin->fonts[0].size, 24);
  EXPECT_FALSE(skin->fonts[0].bold);
  // Comparing addresses shows that the lookup goes by id and not by position: id 2 is the second
  // entry, index 1, and the pointer refers to the element stored in `fonts`.
  EXPECT_EQ(skin->FindFont(2), &skin->fonts[1]);
  EXPECT_TRUE(skin->fonts[1].bold && skin->fonts[1].italic && skin->fonts[1].underline);
  EXPECT_EQ(skin->FindFont(-1), &skin->fonts[0]);  // the default is the first font
  EXPECT_EQ(skin->FindFont(7), &skin->fonts[0]);

  Control* root = skin->root.get();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind(), ControlKind::kVerticalLayout);
  EXPECT_EQ(root->bk_image(), "img/bkg.png");
  // The skin gives six digits, #858585, so the parser supplies the opaque alpha ff.
  EXPECT_EQ(root->bk_color(), 0xff858585u);
  // Only direct children count: the label, the row, the edit and the progress. The button and the
  // option belong to the row, and the Font entries are not controls.
  EXPECT_EQ(root->children().size(), 4u);

  Control* label = skin->FindControl("content_label");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->kind(), ControlKind::kLabel);
  EXPECT_EQ(label->fixed_height(), 78);
  // The label gives no width, and 0 stands for "not fixed".
  EXPECT_EQ(label->fixed_width(), 0);
  EXPECT_EQ(label->padding(), (Rect{32, 8, 32, 0}));
  EXPECT_EQ(label->text(), u"若您在使用过程中遇到问题");
  // The two text colours use other spellings than the background: bare ff4d4d4d here and
  // 0xff999999 for the disabled one.
  EXPECT_EQ(label->text_color(), 0xff4d4d4du);
  EXPECT_EQ(label->disabled_text_color(), 0xff999999u);
  EXPECT_EQ(label->font(), 2);
  // The skin says only "top", which replaces the vertical bit; the left bit is the label's default
  // and has to survive.
  EXPECT_EQ(label->align(), kAlignLeft | kAlignTop);
  EXPECT_EQ(label->text_padding(), (Rect{1, 2, 3, 4}));
  EXPECT_TRUE(label->word_wrap());
  EXPECT_TRUE(label->auto_width());
  // Neither flag is written on this label, so these two lines check the defaults.
  EXPECT_TRUE(label->visible());
  EXPECT_TRUE(label->enabled());

  EXPECT_FALSE(skin->FindControl("row")->visible());
  auto* button = skin->Find<Button>("confirm_btn");
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->enabled());
  EXPECT_FALSE(button->IsShown());                           // its row is hidden
  EXPECT_EQ(button->align(), kAlignCenter | kAlignVCenter);  // buttons centre their text
  EXPECT_EQ(button->normal_image(), "img/n.png");
  EXPECT_EQ(button->hot_image(), "img/h.png");
  EXPECT_EQ(button->pushed_image(), "img/p.png");
  EXPECT_EQ(button->disabled_image(), "img/d.png");

  auto* option = skin->Find<Option>("diagnosis_option");
  ASSERT_TRUE(option);
  EXPECT_TRUE(option->selected());
  EXPECT_EQ(option->selected_image(), "img/s.png");
  // Read through the getter inherited from Button, so an option must take the button attributes as
  // well as its own.
  EXPECT_EQ(option->normal_image(), "img/n.png");

  auto* edit = skin->Find<Edit>("install_path_edit");
  ASSERT_TRUE(edit);
  EXPECT_TRUE(edit->read_only());
  EXPECT_EQ(edit->focus_border_color(), 0xfff2f2f2u);
  EXPECT_EQ(edit->native_bk_color(), 0xfff2f2f2u);
  EXPECT_TRUE(edit->is_float());
  EXPECT_EQ(edit->float_pos(), (Rect{558, 2, 630, 30}));

  auto* progress = skin->Find<Progress>("installing_progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->min(), 10);
  EXPECT_EQ(progress->max(), 20);
  // 15 lies within 10 to 20, so clamping to the range leaves it as written.
  EXPECT_EQ(progress->value(), 15);
  EXPECT_EQ(progress->border_round(), (Size{3, 3}));
  EXPECT_EQ(progress->bk_image(), "img/track.png");
  EXPECT_EQ(progress->fore_image(), "img/fill.png");
}

// Each row pairs a broken skin with fragments that must all occur in its message. The line number
// is that of the offending element: two line breaks before <Slider> give box.xml:3. A row added
// here should put its element after a line break if the line is to be told apart from the default
// first one.
TEST(SkinParserTest, MalformedSkinsGiveAnErrorNamingFileLineAndControl) {
  const struct Case {
    const char* what;
    const char* xml;
    std::vector<const char*> error_has;
  } cases[] = {
      {"bad XML", "<Window>\n<VerticalLayout>\n</Window>", {"box.xml:", "malformed XML"}},
      {"empty", "", {"box.xml:1", "malformed XML"}},
      {"not a window", "<Skin><Label/></Skin>", {"box.xml:1", "<Skin>"}},
      {"no control", "<Window size=\"1,1\"><Font id=\"0\"/></Window>", {"holds no control"}},
      {"two roots", "<Window><Label/>\n<Label/></Window>", {"box.xml:2", "more than one"}},
      {"unknown kind",
       "<Window><VerticalLayout>\n\n<Slider name=\"s\"/></VerticalLayout></Window>",
       {"box.xml:3", "unknown control kind <Slider>"}},
      {"leaf holding a control",
       "<Window><Label name=\"l\">\n<Button/></Label></Window>",
       {"box.xml:2", "Label \"l\" cannot hold"}},
      {"bad colour",
       "<Window>\n<Button name=\"b\" textcolor=\"#12\"/></Window>",
       {"box.xml:2", "Button \"b\"", "textcolor \"#12\"", "colour"}},
      {"bad padding",
       "<Window><Label padding=\"1,2,3\"/></Window>",
       {"Label (unnamed)", "padding \"1,2,3\"", "four numbers"}},
      {"negative width", "<Window><Label name=\"w\" width=\"-5\"/></Window>", {"width \"-5\""}},
      {"huge height", "<Window><Label name=\"h\" height=\"99999999999\"/></Window>", {"height"}},
      {"bad flag", "<Window><Label name=\"v\" visible=\"yes\"/></Window>", {"visible \"yes\""}},
      {"bad align", "<Window><Label name=\"a\" align=\"middle\"/></Window>", {"align \"middle\""}},
      {"bad font id", "<Window><Label name=\"f\" font=\"x\"/></Window>", {"font \"x\""}},
      {"progress range",
       "<Window><Progress name=\"p\" min=\"5\" max=\"1\"/></Window>",
       {"Progress \"p\"", "max is below min"}},
      {"bad window size", "<Window size=\"big\"><Label/></Window>", {"<Window>", "size \"big\""}},
      {"bad shadow colour", "<Window shadowcolor=\"333\"><Label/></Window>", {"shadowcolor"}},
      {"font without id", "<Window><Font size=\"12\"/><Label/></Window>", {"<Font> has no id"}},
      {"font twice",
       "<Window><Font id=\"1\"/>\n<Font id=\"1\"/><Label/></Window>",
       {"box.xml:2", "font id 1 is given twice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that a message left by one row cannot satisfy the next.
    std::string error;
    EXPECT_EQ(Parse(c.xml, &error), nullptr);
    for (const char* part : c.error_has) EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

// The tags are balanced, so the refusal cannot come from malformed XML. A depth of 100 must be
// refused, but the exact limit is not pinned here.
TEST(SkinParserTest, NestingIsBoundedSoHostileSkinsCannotExhaustTheStack) {
  std::string xml = "<Window>";
  for (int i = 0; i < 100; ++i) xml += "<VerticalLayout>";
  for (int i = 0; i < 100; ++i) xml += "</VerticalLayout>";
  xml += "</Window>";
  std::string error;
  EXPECT_EQ(Parse(xml, &error), nullptr);
  // A null result alone would also fit another error; the word "nests" ties it to the depth limit.
  EXPECT_NE(error.find("nests"), std::string::npos) << error;
}

TEST(SkinParserTest, WhatAWindowCanLiveWithBecomesAWarningNamingTheItem) {
  const std::string zip = testing_zip::MakeZip({{"img/here.png", "png"}});
  auto archive = SkinArchive::Open(testing_zip::Span(zip));
  ASSERT_TRUE(archive);
  constexpr char kXml[] = R"(<Window size="10,10" frobnicate="1">
  <Font id="0" size="12" weight="9"/>
  <VerticalLayout>
    <Label name="logo" bkimage="img/wuk.png"/>
    <Button name="btn" normalimage="IMG/HERE.PNG" hotimage="img/gone.png" sparkle="true"/>
    <Label name="abs" bkimage="/opt/pictures/x.png"/>
    <Label name="win" bkimage="C:\pictures\x.png"/>
    <Label name="sel" selectedimage="img/here.png" font="3"/>
  </VerticalLayout>
</Window>)";
  std::string error;
  // Called directly because the expected lines begin with main.xml, not the helper's box.xml.
  auto skin = ParseSkin(kXml, "main.xml", archive.get(), &error);
  ASSERT_TRUE(skin) << error;
  // Unknown attributes keep their default; the control is still built.
  ASSERT_TRUE(skin->FindControl("btn"));
  // The archive stores img/here.png, and the lookup ignores case, so no warning arises; the
  // control still keeps the name as the skin spelled it.
  EXPECT_EQ(skin->Find<Button>("btn")->normal_image(), "IMG/HERE.PNG");
  EXPECT_EQ(skin->warnings, (std::vector<std::string>{
                                "main.xml:1: <Window>: unknown attribute frobnicate",
                                "main.xml:2: <Font>: unknown attribute weight",
                                "main.xml:4: Label \"logo\": image img/wuk.png is not in the archive",
                                "main.xml:5: Button \"btn\": unknown attribute sparkle",
                                "main.xml:5: Button \"btn\": image img/gone.png is not in the archive",
                                // A label has no selected image: the attribute is unknown to it.
                                "main.xml:8: Label \"sel\": unknown attribute selectedimage",
                                "main.xml:8: Label \"sel\": font 3 is not among the skin's fonts",
                            }));
}

}  // namespace
}  // namespace platform::ui
