// Both boxes as real windows on a private X server, over a window of the
// main skin standing in for the install window: each is shown, saved to
// build/screenshots/ and answered by a click through the X server.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/ui/gtk/gtk_testing.h"
#include "src/wrapper/box_test_fixture.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/tiny_message_box.h"
#include "testing/xvfb.h"

namespace {

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Window;

const std::filesystem::path kShotsDir = std::filesystem::path(NUVAREL_BIN_DIR).parent_path() / "screenshots";
constexpr uint32_t kTakeShot = platform::ui::kMessageUser + 99;
constexpr int kRetryTimer = 7;

class BoxScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    platform::ui::SetLogSink([](std::string_view) {});
    const auto zip = platform::resources::Find(platform::resources::CurrentModule(), 102, u"ZIPRES");
    ASSERT_TRUE(zip && !zip->empty());
    platform::ui::PaintManager::SetResourceZip(*zip);
    std::string error;
    runtime_ = platform::ui::CreateGtkRuntime(&error);
    ASSERT_TRUE(runtime_) << error;
    // A title the user's side can find the box by.
    GlobalConfig::GetInstance().install_config.display_name = "Nuvarel Box Shot";
    previous_ = box_feedback::SetFeedbackActions({[this](const std::string& link, bool diagnosis) {
                                                    calls_.push_back({"link", link, diagnosis});
                                                  },
                                                  [this](bool diagnosis) {
                                                    calls_.push_back({"page", "", diagnosis});
                                                  }});
    std::filesystem::create_directories(kShotsDir);

    ASSERT_TRUE(owner_->Create({nullptr, u"Owner Window", Point{308, 272}, nullptr}));
    // As the install window starts: the partner tags hidden, the minimise
    // button where the code puts it.
    owner_->FindControl("title_tag_label")->SetVisible(false);
    owner_->FindControl("main_logo_tag_label")->SetVisible(false);
    owner_->FindControl("mini_btn")->SetPadding({340, 16, 0, 0});
    owner_->ShowWindow(platform::ui::ShowCommand::kShow);
    // On the window thread, inside the box's loop: once both windows are on
    // the screen, save it and tell the user's side where to click.
    // A timer asks again until both have drawn a frame; it runs below the
    // drawing's priority, so it never holds the frames back.
    owner_->on_message = [this](platform::ui::Message&) { TryShot(); };
    owner_->on_timer = [this](const platform::ui::Notification&) { TryShot(); };
    Observe();
  }

  void TryShot() {
    auto* card = owner_->FindControl("main_card");
    if (platform::ui::gtk_testing::FramesDrawn(*box_) == 0 || platform::ui::gtk_testing::FramesDrawn(*owner_) == 0) {
      owner_->SetTimer(card, kRetryTimer, 20);
      return;
    }
    owner_->KillTimer(card, kRetryTimer);
    box_->UpdateLayout();
    const Rect client = box_->ClientRect();
    const Rect button = box_->FindControl(button_)->rect();
    std::lock_guard lock(mutex_);
    box_rect_ = client;
    click_at_ = Point{client.left + (button.left + button.right) / 2, client.top + (button.top + button.bottom) / 2};
    saved_ = platform::ui::gtk_testing::SaveScreenPng(kShotsDir / shot_);
    shot_taken_ = true;
    cv_.notify_all();
  }

  void Observe() {
    box_window::SetOpenObserver([this](Window& box) {
      box_ = &box;
      user_ = std::thread([this, handle = box.Handle()] {
        // A user who could not answer still ends the box, with 0.
        if (!User()) handle.Close(0);
      });
    });
  }

  void TearDown() override {
    if (user_.joinable()) user_.join();
    box_window::SetOpenObserver({});
    box_feedback::SetFeedbackActions(previous_);
    GlobalConfig::GetInstance().install_config.display_name = std::string();
    owner_.reset();
    runtime_.reset();
    platform::ui::SetLogSink(nullptr);
  }

  // The user: waits for the box on the screen, asks for the shot, then
  // clicks the button. False when the shot did not come.
  bool User() {
    steps_.push_back(
        testing_support::RunXTool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "Nuvarel Box Shot"}));
    owner_->Handle().Post(kTakeShot);
    Point at;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return shot_taken_; })) return false;
      at = click_at_;
    }
    steps_.push_back(testing_support::RunXTool(
        "xdotool", {"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click", "1"}));
    return steps_.back() == 0;
  }

  // The pixel of the saved screen at (x, y), opaque.
  uint32_t Pixel(cairo_surface_t* shot, int x, int y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(shot) +
                                                        y * cairo_image_surface_get_stride(shot));
    return row[x] | 0xff000000u;
  }

  void CheckShot() {
    ASSERT_TRUE(saved_);
    EXPECT_EQ(steps_, (std::vector<std::optional<int>>{0, 0}));
    cairo_surface_t* shot = cairo_image_surface_create_from_png((kShotsDir / shot_).c_str());
    ASSERT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
    // The box centred on its owner, the owner drawn around it.
    EXPECT_EQ((box_rect_.left + box_rect_.right) / 2, 308 + 332);
    EXPECT_EQ((box_rect_.top + box_rect_.bottom) / 2, 272 + 240);
    const uint32_t black = 0xff000000u;
    EXPECT_NE(Pixel(shot, 320, 300), black);                                  // the owner
    EXPECT_NE(Pixel(shot, box_rect_.left + 40, box_rect_.top + 100), black);  // the box
    // The blue of the box's main button at its centre.
    const uint32_t blue = Pixel(shot, click_at_.x, click_at_.y);
    EXPECT_GT(blue & 0xff, (blue >> 16) & 0xff) << std::hex << blue;
    cairo_surface_destroy(shot);
  }

  testing_support::ScopedXvfb xvfb_;
  std::unique_ptr<platform::ui::Runtime> runtime_;
  std::unique_ptr<box_test::OwnerWindow> owner_ = std::make_unique<box_test::OwnerWindow>();
  Window* box_ = nullptr;
  std::string button_;  // where the user clicks
  std::string shot_;    // the screenshot's file name
  std::thread user_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shot_taken_ = false;
  bool saved_ = false;
  Rect box_rect_;
  Point click_at_;
  std::vector<std::optional<int>> steps_;
  std::vector<box_test::FeedbackCall> calls_;
  box_feedback::FeedbackActions previous_;
};

TEST_F(BoxScreenshotTest, TheFailureBoxOverTheWindowAnsweredByItsConfirmButton) {
  button_ = "confirm_btn";
  shot_ = "messagebox_over_window.png";
  EXPECT_EQ(ShowTinyMessageBox(owner_.get(), "install_failed_card", "installing_card", u"岚舟拾贝匣安装失败",
                               u"请重新安装", KovoGroupCfg(), u"取消安装", u"取消"),
            kMessageBoxConfirm);
  user_.join();
  CheckShot();
  EXPECT_TRUE(owner_->IsEnabled());
}

TEST_F(BoxScreenshotTest, TheFeedbackBoxOverTheWindowAnsweredByTheGroupButton) {
  button_ = "joinkovo_btn";
  shot_ = "feedback_box_over_window.png";
  KovoGroupCfg group;
  EXPECT_EQ(ShowFeedbackTipBox(owner_.get(), "installing_card", group), 1u);
  user_.join();
  CheckShot();
  EXPECT_EQ(calls_, (std::vector<box_test::FeedbackCall>{{"link", group.kovo_group_link, true}}));
}

}  // namespace
