// The windows' pages drawn headless from the embedded skins, as the program
// sets them up, and saved under build/screenshots/ for people to look at.
// Each also checks the pixels that show the page is the one it claims.
#include <gtest/gtest.h>

#include <filesystem>

#include "skin/skin_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui::skin_test {
namespace {

constexpr Color kAccent = 0xff0080ff;

bool IsBluish(Color c) {
  const int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
  return b > 200 && r < 120 && g < 190;
}

class SkinScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = EmbeddedArchive();
    ASSERT_TRUE(archive_);
    renderer_ = std::make_unique<HeadlessRenderer>(archive_);
    SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    for (const std::string& line : log_) ADD_FAILURE() << "toolkit: " << line;  // e.g. a picture it could not draw
  }

  // Draws the skin, saves it as <name>.png and returns the pixels.
  Image Shoot(Skin& skin, const char* name, const PaintState& state = {}) {
    const std::filesystem::path dir = NUVAREL_SCREENSHOT_DIR;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    EXPECT_TRUE(renderer_->RenderPng(skin, dir / (std::string(name) + ".png"), state)) << name;
    return renderer_->Render(skin, state);
  }
  static Color At(const Image& image, const Skin& skin, const char* name, int dx = -1, int dy = -1) {
    const Rect& r = skin.FindControl(name)->rect();
    return image.At(dx < 0 ? (r.left + r.right) / 2 : r.left + dx, dy < 0 ? (r.top + r.bottom) / 2 : r.top + dy);
  }

  testing_support::ScopedRoot root_;
  std::shared_ptr<const SkinArchive> archive_;
  std::unique_ptr<HeadlessRenderer> renderer_;
  std::vector<std::string> log_;
};

TEST_F(SkinScreenshotTest, StartPage) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  const Image image = Shoot(*skin, "install_start_page");
  ASSERT_EQ(image.width, 664);
  ASSERT_EQ(image.height, 480);
  // The install button is grey until the terms are ticked.
  EXPECT_EQ(At(image, *skin, "install_btn", 4, 4), 0xffe9ecf0u);
  EXPECT_EQ(At(image, *skin, "authorize_option"), 0xffffffffu);
}

// Installing an app: its logo card in place of the product's, the logo an
// outer file (here the build's own window icon, which also shows that the
// icon file decodes).
TEST_F(SkinScreenshotTest, AppStartPage) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  skin->FindControl("main_logo_card")->SetVisible(false);
  skin->FindControl("app_logo_card")->SetVisible(true);
  skin->FindControl("app_label")->SetBkImage(NUVAREL_APP_ICO);
  skin->FindControl("app_install_name_label")->SetText(u"示例应用");
  skin->FindControl("app_install_title_label")->SetText(u"岚舟拾贝匣移动应用引擎为你安装");
  skin->FindControl("app_install_tips_label")->SetText(u"1.安装岚舟拾贝匣——2.在电脑安装运行示例应用");
  const Image image = Shoot(*skin, "install_app_start_page");
  EXPECT_TRUE(IsBluish(At(image, *skin, "app_label", 30, 30)));
  EXPECT_FALSE(IsBluish(At(image, *skin, "app_label", 0, 0)));  // the icon's clear corner shows the window
}

TEST_F(SkinScreenshotTest, CustomInstallPage) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  // The terms ticked, which enables the install button, and the custom
  // card open.
  skin->Find<Option>("authorize_option")->SetSelected(true);
  auto* install = skin->Find<Button>("install_btn");
  install->SetNormalImage("img/main_btn_normal.png");
  install->SetHotImage("img/main_btn_normal.png");
  install->SetPushedImage("img/main_btn_normal.png");
  install->SetDisabledImage("img/main_btn_disable.png");
  install->SetTextColor(0xffffffff);
  install->SetDisabledTextColor(0xffa9a9a9);
  install->SetEnabled(true);
  skin->root->SetBkImage("img/bkg_custom_install.png");
  auto* expand = skin->Find<Button>("expand_btn");
  expand->SetNormalImage("img/expand_up_btn_normal.png");
  expand->SetHotImage("img/expand_up_btn_hover.png");
  expand->SetPushedImage("img/expand_up_btn_hover.png");
  skin->FindControl("custom_install_card")->SetVisible(true);
  skin->FindControl("install_path_edit")->SetText(u"C:\\Program Files\\Nuvarel");
  skin->FindControl("need_space_label")->SetText(u"所需剩余空间2.50GB");
  skin->FindControl("left_space_label")->SetText(u"可用空间118.42GB");
  skin->Layout({664, 596});
  const Image image = Shoot(*skin, "install_custom_page", {.hot = skin->FindControl("browse_btn")});
  ASSERT_EQ(image.height, 596);
  EXPECT_TRUE(IsBluish(At(image, *skin, "install_btn", 4, 21)));
  EXPECT_EQ(At(image, *skin, "desktop_link_option", 2, 8), kAccent);     // ticked
  EXPECT_EQ(At(image, *skin, "install_path_edit", 8, 16), 0xfff2f2f2u);  // left of the disk tag
}

TEST_F(SkinScreenshotTest, InstallingPage) {
  auto skin = Load(*archive_, kMainSkin);
  ASSERT_TRUE(skin);
  ApplyWindowStart(*skin);
  skin->FindControl("main_display_card")->SetVisible(false);
  skin->FindControl("install_start_card")->SetVisible(false);
  skin->FindControl("installing_display_card")->SetVisible(true);
  skin->FindControl("installing_card")->SetVisible(true);
  skin->FindControl("display_card")->SetBkImage("img/carousel_0.png");
  skin->FindControl("installing_precent_label")->SetText(u"42.00% 正在下载，请稍候...");
  skin->Find<Progress>("installing_progress")->SetValue(42);
  skin->FindControl("installing_brand_hint")->SetText(u"岚舟移动应用引擎｜Powered by Nuvarel Bridge Runtime");
  const Image image = Shoot(*skin, "install_installing_page");
  // 42 of 100 is filled: blue before 252 px, the grey track after.
  EXPECT_TRUE(IsBluish(At(image, *skin, "installing_progress", 240, 3)));
  EXPECT_EQ(At(image, *skin, "installing_progress", 270, 3), 0xffe6e9eeu);
  EXPECT_EQ(At(image, *skin, "carousel_0_btn"), kAccent);
  EXPECT_NE(At(image, *skin, "carousel_1_btn"), kAccent);
}

TEST_F(SkinScreenshotTest, MessageBox) {
  auto skin = Load(*archive_, kMessageBoxSkin);
  ASSERT_TRUE(skin);
  skin->FindControl("title_label")->SetText(u"退出安装");
  skin->FindControl("content_label")->SetText(u"确定要退出安装岚舟拾贝匣程序吗？");
  skin->FindControl("confirm_btn")->SetText(u"退出");
  skin->FindControl("cancel_btn")->SetText(u"取消");
  const Image image = Shoot(*skin, "messagebox_quit");
  EXPECT_EQ(image.width, 464);
  EXPECT_TRUE(IsBluish(At(image, *skin, "confirm_btn", 4, 20)));
  EXPECT_EQ(At(image, *skin, "cancel_btn", 4, 20), 0xffffffffu);
}

TEST_F(SkinScreenshotTest, FeedbackBox) {
  auto skin = Load(*archive_, kFeedbackBoxSkin);
  ASSERT_TRUE(skin);
  const Image image = Shoot(*skin, "feedback_box");
  EXPECT_EQ(image.width, 474);
  EXPECT_EQ(At(image, *skin, "diagnosis_option", 2, 8), kAccent);  // ticked
  EXPECT_TRUE(IsBluish(At(image, *skin, "joinkovo_btn", 4, 20)));
}

}  // namespace
}  // namespace platform::ui::skin_test
