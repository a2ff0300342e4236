// The skins hold every control the window code binds, of the kind it binds
// it as, every picture they name, and the window attributes and fonts the
// windows are built with.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/files/resources.h"
#include "skin/skin_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui::skin_test {
namespace {

using K = ControlKind;

// Checks the skins embedded in the test program against tables of what the windows expect. The
// fixture opens the archive anew for each test; the tests then load skins from it and compare
// their controls, start state, fonts, window attributes and pictures with the expected values.
// Controls and pictures are checked in both directions, so something extra fails just as something
// missing does. The icon test goes round the archive and reads the icon resources byte by byte.
struct Named {
  const char* name;
  ControlKind kind;
};

// One skin file and the full set of names it may use. The list has to be complete, because a named
// control that is not in it is reported as unexpected.
struct SkinControls {
  const char* file;
  std::vector<Named> controls;
};

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// The kinds are not implied by the names: `agreement_label` and `expand_label`, for instance, are
// buttons. Adding, removing or renaming a named control in a layout needs the same change here.
const std::vector<SkinControls>& Inventory() {
  static const std::vector<SkinControls> inventory = {
      {kMainSkin,
       {{"main_card", K::kVerticalLayout},
        {"display_card", K::kVerticalLayout},
        {"title_bar", K::kHorizontalLayout},
        {"title_tag_label", K::kLabel},
        {"service_notice_label", K::kLabel},
        {"mini_btn", K::kButton},
        {"close_btn", K::kButton},
        {"main_display_card", K::kVerticalLayout},
        {"main_logo_card", K::kHorizontalLayout},
        {"main_logo_tag_label", K::kLabel},
        {"app_logo_card", K::kVerticalLayout},
        {"app_label", K::kLabel},
        {"app_install_name_label", K::kLabel},
        {"app_install_title_label", K::kLabel},
        {"app_install_tips_label", K::kLabel},
        {"install_btn", K::kButton},
        {"complete_btn", K::kButton},
        {"installing_display_card", K::kVerticalLayout},
        {"carousel_card", K::kHorizontalLayout},
        {"carousel_0_btn", K::kButton},
        {"carousel_1_btn", K::kButton},
        {"carousel_2_btn", K::kButton},
        {"carousel_3_btn", K::kButton},
        {"install_start_card", K::kHorizontalLayout},
        {"authorize_option", K::kOption},
        {"agreement_label", K::kButton},
        {"policy_label", K::kButton},
        {"config_req_btn", K::kButton},
        {"expand_btn", K::kButton},
        {"expand_label", K::kButton},
        {"custom_install_card", K::kVerticalLayout},
        {"browse_label", K::kLabel},
        {"browse_layout", K::kHorizontalLayout},
        {"install_path_edit", K::kEdit},
        {"browse_btn", K::kButton},
        {"disk_label", K::kLabel},
        {"space_info_layout", K::kHorizontalLayout},
        {"need_space_label", K::kLabel},
        {"left_space_label", K::kLabel},
        {"options_panel", K::kHorizontalLayout},
        {"start_menu_option", K::kOption},
        {"desktop_link_option", K::kOption},
        {"auto_start_option", K::kOption},
        {"installing_card", K::kVerticalLayout},
        {"installing_precent_label", K::kLabel},
        {"feedback_icon", K::kButton},
        {"feedback_label", K::kButton},
        {"installing_progress", K::kProgress},
        {"installing_brand_hint", K::kLabel}}},
      {kMessageBoxSkin,
       {{"close_btn", K::kButton},
        {"confirm_btn", K::kButton},
        {"cancel_btn", K::kButton},
        {"title_label", K::kLabel},
        {"content_label", K::kLabel},
        {"feedback_icon", K::kButton},
        {"feedback_label", K::kButton}}},
      {kFeedbackBoxSkin,
       {{"close_btn", K::kButton},
        {"joinkovo_btn", K::kButton},
        {"forum_btn", K::kButton},
        {"diagnosis_option", K::kOption},
        {"content_label", K::kLabel},
        {"title_label", K::kLabel},
        {"diagnosis_label", K::kButton}}},
  };
  return inventory;
}

class SkinInventoryTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, which is why the tests can
  // dereference `archive_` without checking it again.
  void SetUp() override {
    archive_ = EmbeddedArchive();
    ASSERT_TRUE(archive_) << "no readable resource 102";
  }
  // Declared before `archive_`, so it is constructed first and destroyed last.
  testing_support::ScopedRoot root_;
  std::shared_ptr<const SkinArchive> archive_;
};

// Appends the control and then its descendants, parents before children. The pointers are borrowed
// from the skin's tree and are valid only while that skin lives.
void Walk(const Control& c, std::vector<const Control*>& out) {
  out.push_back(&c);
  for (const auto& child : c.children()) Walk(*child, out);
}

TEST_F(SkinInventoryTest, EveryControlTheWindowsBindExistsOnceWithItsKind) {
  for (const SkinControls& skin_controls : Inventory()) {
    SCOPED_TRACE(skin_controls.file);
    auto skin = Load(*archive_, skin_controls.file);
    ASSERT_TRUE(skin);
    // A flat list of the whole tree is needed besides FindControl, which gives one control for a
    // name and so cannot show duplicates or unknown names.
    std::vector<const Control*> all;
    Walk(*skin->root, all);
    for (const Named& n : skin_controls.controls) {
      SCOPED_TRACE(n.name);
      const Control* c = skin->FindControl(n.name);
      // Fatal, since the next line dereferences the pointer; the remaining controls and skins are
      // then not checked in this run.
      ASSERT_TRUE(c) << "missing";
      EXPECT_EQ(KindName(c->kind()), KindName(n.kind));
      // Found by name, a second control of the name would never be reached.
      EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Control* o) { return o->name() == n.name; }), 1);
    }
    // The skins name nothing the windows do not know.
    std::set<std::string> known;
    for (const Named& n : skin_controls.controls) known.insert(n.name);
    for (const Control* c : all) {
      // Controls without a name cannot be looked up by one, so they are free to appear in any
      // number.
      if (!c->name().empty()) {
        EXPECT_TRUE(known.count(c->name())) << "unexpected control " << c->name();
      }
    }
  }
}

// Pins the null result for this name, which the inventory leaves out as well. Adding such a
// control to the main skin therefore fails here and, as an unexpected control, in the test above.
TEST_F(SkinInventoryTest, TheCompleteCardIsBoundButNotInTheSkin) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  EXPECT_EQ(skin->FindControl("install_complete_card"), nullptr);
}

// Every attribute is one the toolkit reads and every picture is in the
// archive: loading warns about neither.
TEST_F(SkinInventoryTest, SkinsLoadWithoutWarnings) {
  for (const char* file : {kMainSkin, kMessageBoxSkin, kFeedbackBoxSkin}) {
    SCOPED_TRACE(file);
    auto skin = Load(*archive_, file);
    ASSERT_TRUE(skin);
    // A skin can load and still carry warnings, so they are turned into failures here. ADD_FAILURE
    // does not stop the test, and one run lists them all.
    for (const std::string& warning : skin->warnings) ADD_FAILURE() << warning;
  }
}

TEST_F(SkinInventoryTest, WindowAttributesAndFonts) {
  // Holds only what differs between the skins; the corner, shadow and transparency values are the
  // same for the three and are checked directly in the loop.
  const struct Case {
    const char* file;
    // An empty `max` expects the skin's maximum size to equal a default Size. Only the main skin
    // gives one, as its window grows when the custom card opens.
    Size size, max;
    // Only the last number is set: 48 for the main window and 32 for the boxes.
    Rect caption;
    // The position in the list is the font's id, so the order matters: in the main skin id 2 is
    // the bold one of size 18.
    std::vector<std::pair<int, bool>> fonts;  // size, bold; by id from 0
  } cases[] = {
      {kMainSkin,
       {664, 480},
       {664, 588},
       {0, 0, 0, 48},
       {{16, false}, {14, false}, {18, true}, {12, false}, {11, false}}},
      {kMessageBoxSkin, {464, 220}, {}, {0, 0, 0, 32}, {{24, false}, {16, false}, {14, false}}},
      {kFeedbackBoxSkin, {474, 220}, {}, {0, 0, 0, 32}, {{24, false}, {16, false}, {14, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto skin = Load(*archive_, c.file);
    ASSERT_TRUE(skin);
    const WindowAttributes& w = skin->window;
    EXPECT_EQ(w.size, c.size);
    EXPECT_EQ(w.max_size, c.max);
    EXPECT_EQ(w.caption, c.caption);
    EXPECT_TRUE(w.transparent_background);
    EXPECT_EQ(w.round_corner, (Size{4, 4}));
    EXPECT_TRUE(w.show_shadow);
    EXPECT_EQ(w.shadow_size, 2);
    EXPECT_EQ(w.shadow_color, 0xff333333u);
    // The loop below asks only for the ids listed, so an additional font would go unnoticed
    // without this comparison. It also has to hold before the ids are walked.
    ASSERT_EQ(skin->fonts.size(), c.fonts.size());
    for (size_t id = 0; id < c.fonts.size(); ++id) {
      const Font* font = skin->FindFont(static_cast<int>(id));
      ASSERT_TRUE(font);
      EXPECT_EQ(font->id, static_cast<int>(id));
      EXPECT_EQ(font->name, "微软雅黑");
      EXPECT_EQ(font->size, c.fonts[id].first) << "font " << id;
      EXPECT_EQ(font->bold, c.fonts[id].second) << "font " << id;
    }
  }
}

// The state the code starts from and the texts it reads back.
TEST_F(SkinInventoryTest, StartStateAndTextsTheCodeReads) {
  auto main = Load(*archive_, kMainSkin);
  auto box = Load(*archive_, kMessageBoxSkin);
  auto feedback = Load(*archive_, kFeedbackBoxSkin);
  // The three are loaded together and dereferenced freely below, so one that is missing ends the
  // test here.
  ASSERT_TRUE(main && box && feedback);

  // The start page: install disabled, its disabled picture in every state,
  // the terms unticked, the custom install options ticked.
  auto* install = main->Find<Button>("install_btn");
  EXPECT_FALSE(install->enabled());
  // The start look does not depend on the button's state: normal, hot and pushed all name the grey
  // picture. The blue ones are absent from this start state and appear in the picture test among
  // those the code sets at run time.
  for (const std::string* image : {&install->normal_image(), &install->hot_image(), &install->pushed_image()})
    EXPECT_EQ(*image, "img/main_btn_disable.png");
  EXPECT_EQ(install->text(), u"立即安装");
  EXPECT_EQ(install->text_color(), 0xffa9a9a9u);
  EXPECT_FALSE(main->Find<Option>("authorize_option")->selected());
  for (const char* option : {"start_menu_option", "desktop_link_option", "auto_start_option"})
    EXPECT_TRUE(main->Find<Option>(option)->selected()) << option;
  for (const char* hidden :
       {"app_logo_card", "complete_btn", "installing_display_card", "custom_install_card", "installing_card"})
    EXPECT_FALSE(main->FindControl(hidden)->visible()) << hidden;
  // The path field starts disabled, so the folder shown in it is not typed over directly.
  EXPECT_FALSE(main->FindControl("install_path_edit")->enabled());
  const auto* bar = main->Find<Progress>("installing_progress");
  // With a range of 0 to 100 the bar's value reads directly as a percentage.
  EXPECT_EQ(bar->min(), 0);
  EXPECT_EQ(bar->max(), 100);
  EXPECT_EQ(bar->value(), 0);
  // Matches the pictures of the bar, which are drawn 6 px high with a corner radius of 3.
  EXPECT_EQ(bar->border_round(), (Size{3, 3}));

  // These texts are compared exactly, so a change of wording in a layout has to be repeated here.
  EXPECT_EQ(box->FindControl("feedback_label")->text(), u"加频道反馈");
  EXPECT_TRUE(box->FindControl("content_label")->word_wrap());
  EXPECT_EQ(feedback->FindControl("content_label")->text(),
            u"若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。");
  EXPECT_EQ(feedback->FindControl("title_label")->text(), u"问题反馈或建议");
  EXPECT_TRUE(feedback->Find<Option>("diagnosis_option")->selected());
}

// Reads a PNG's size from its header.
Size PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {};
  // PNG numbers are big-endian. The casts to uint8_t matter where char is signed, as a byte such
  // as 0x98 would otherwise turn negative and spoil the upper bits. Example: 00 00 02 98 gives 2 *
  // 256 + 152 = 664.
  auto be32 = [&png](size_t at) {
    return static_cast<int>((static_cast<uint8_t>(png[at]) << 24) | (static_cast<uint8_t>(png[at + 1]) << 16) |
                            (static_cast<uint8_t>(png[at + 2]) << 8) | static_cast<uint8_t>(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

// Pictures are drawn at the size of the controls that show them, so none
// is stretched; the backgrounds fit the windows' sizes.
TEST_F(SkinInventoryTest, PicturesHaveTheSizeOfTheirControls) {
  // Picture names with the size they must have. It starts with the ones no layout needs to
  // mention, and the loop below adds those the skins name. A picture newly set by the window code
  // has to be added here, or it is reported as unused at the end.
  std::map<std::string, Size> wanted = {
      // Set by the code at run time.
      {"img/bkg_custom_install.png", {664, 596}}, {"img/main_btn_normal.png", {148, 42}},
      {"img/main_btn_hover.png", {148, 42}},      {"img/expand_up_btn_normal.png", {16, 16}},
      {"img/expand_up_btn_hover.png", {16, 16}},  {"img/sdk_wuk.png", {104, 104}},
      {"img/carousel_0.png", {664, 355}},         {"img/carousel_1.png", {664, 355}},
      {"img/carousel_2.png", {664, 355}},         {"img/carousel_3.png", {664, 355}},
  };
  // The feedback box is not laid out here, so a picture that only it named would have to be
  // entered in `wanted` by hand.
  for (const char* file : {kMainSkin, kMessageBoxSkin}) {
    auto skin = Load(*archive_, file);
    ASSERT_TRUE(skin);
    // Every row shown, so every control gets its rectangle.
    std::vector<const Control*> all;
    Walk(*skin->root, all);
    // Walk hands out const pointers, but the skin itself is not const, so casting that away to
    // change it is allowed. This must come before Layout, which computes the rectangles read
    // below.
    for (const Control* c : all) const_cast<Control*>(c)->SetVisible(true);
    skin->Layout();
    for (const Control* c : all) {
      const Size size{c->rect().width(), c->rect().height()};
      std::vector<std::string> images = {c->bk_image()};
      // The kind checks are independent rather than chained, so a control contributes the pictures
      // of whichever types it matches, besides its background.
      if (const auto* b = As<Button>(const_cast<Control*>(c))) {
        images.insert(images.end(), {b->normal_image(), b->hot_image(), b->pushed_image(), b->disabled_image()});
      }
      if (const auto* o = As<Option>(const_cast<Control*>(c))) images.push_back(o->selected_image());
      if (const auto* p = As<Progress>(const_cast<Control*>(c))) images.push_back(p->fore_image());
      for (const std::string& image : images) {
        // emplace keeps an entry that already exists: the sizes listed at the top win over those
        // of the layouts, and for a picture used by several controls the first one met decides.
        if (!image.empty()) wanted.emplace(image, size);
      }
    }
  }
  for (const auto& [name, size] : wanted) {
    SCOPED_TRACE(name);
    const std::string* png = archive_->Find(name);
    ASSERT_TRUE(png) << "not in the archive";
    // Compares the size stored in the PNG itself, so the check covers the drawn file and not the
    // size that its Picture entry declares.
    EXPECT_EQ(PngSize(*png), size);
  }
  // Everything the archive holds is used by a skin or by the code.
  for (const std::string& item : archive_->ItemNames()) {
    // The layouts share the archive with the pictures and are not expected in `wanted`.
    if (item.ends_with(".xml")) continue;
    // A picture added to ControlPictures or ScenePictures fails here until a skin or the list
    // above refers to it.
    EXPECT_TRUE(wanted.count(item)) << "unused " << item;
  }
}

// Icon group 101: the window icon at the sizes the system asks for, big and
// small, each a 32-bit image with straight alpha.
TEST_F(SkinInventoryTest, WindowIconGroup) {
  const auto group = resources::Find(resources::CurrentModule(), 101, resources::kTypeGroupIcon);
  ASSERT_TRUE(group);
  ASSERT_GE(group->size(), 6u);
  const auto* g = group->data();
  // The count is the third 16-bit little-endian number of the 6-byte group header.
  const int count = g[4] | (g[5] << 8);
  // Group entries in a resource take 14 bytes, not the 16 of an .ico file, because they end in a
  // 2-byte image id instead of a 4-byte file offset. Six images give 6 + 14 * 6 = 90 bytes. The
  // check also keeps the loop's reads inside the data.
  ASSERT_EQ(group->size(), 6u + 14u * static_cast<size_t>(count));
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = g + 6 + 14 * i;
    // The width is a single byte, in which 256 would be stored as 0; the sizes used here all fit.
    sizes.push_back(e[0]);
    // Bytes 12 and 13 of the entry hold the id under which the image is stored as a resource of
    // its own.
    const auto image = resources::Find(resources::CurrentModule(), e[12] | (e[13] << 8), resources::kTypeIcon);
    ASSERT_TRUE(image);
    const int n = e[0];
    // Header, n x n BGRA pixels, and mask rows of 32-bit units.
    ASSERT_EQ(image->size(), 40u + 4u * n * n + ((n + 31) / 32) * 4u * n);
    // Skips the 40-byte header, then n / 2 rows and n / 2 pixels of 4 bytes each. For n = 16 that
    // is pixel 8 * 16 + 8 = 136, at offset 40 + 544 = 584. The alpha is the last byte of a BGRA
    // pixel, hence index 3.
    const uint8_t* centre = image->data() + 40 + 4 * (n * (n / 2) + n / 2);
    EXPECT_EQ(centre[3], 0xff) << "size " << n << ": the mark's middle is opaque";
    // Rows are stored from the bottom up, so the first pixel is the lower left corner.
    const uint8_t* corner = image->data() + 40;
    EXPECT_EQ(corner[3], 0x00) << "size " << n << ": the rounded corner is clear";
  }
  // The order counts too: it is the list that skin_pack passes to IconFile, and both have to
  // change together.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128}));
}

}  // namespace
}  // namespace platform::ui::skin_test
