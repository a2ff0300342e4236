// Real windows on a private X server: shown, clicked through the X server
// by xdotool, closed with a code; the screen is saved to build/screenshots/.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "platform/ui/gtk/gtk_testing.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/window_fixture_for_tests.h"
#include "platform/ui/zip_for_tests.h"
#include "testing/wait_until.h"
#include "testing/xvfb.h"

namespace platform::ui {
namespace gtk_window_test {

constexpr Color kGreen = 0xff00c000, kBlue = 0xff0040ff, kGrey = 0xffe0e0e0;

using window_testing::Png;

// The window attributes of the installer's own skins: transparent, round
// corners, a shadow (drawn only with a compositor, which Xvfb lacks).
constexpr char kSkin[] = R"(<Window size="320,200" caption="0,0,0,40" bktrans="true" roundcorner="4,4"
    showshadow="true" shadowsize="2" shadowcolor="#ff333333">
  <Font id="0" name="微软雅黑" size="16"/>
  <VerticalLayout bkcolor="#ffe0e0e0">
    <Label name="title_label" height="40" text="真实窗口" textpadding="12,0,0,0" textcolor="#ff262626"/>
    <Button name="close_btn" width="120" height="48" padding="100,50,0,0" text="关闭" textcolor="#ffffffff"
            normalimage="img/green.png" hotimage="img/blue.png" pushedimage="img/blue.png"/>
    <Edit name="path_edit" width="200" height="30" padding="60,10,0,0" focusbordercolor="#ff0080ff"/>
  </VerticalLayout>
</Window>)";

class RealWindow : public Window {
 public:
  std::string WindowClassName() const override { return "nuvarel_test_window"; }
  std::string SkinFile() const override { return "window.xml"; }
  void Notify(const Notification& n) override {
    if (n.type != NotifyType::kClick || n.sender->name() != "close_btn") return;
    clicks.push_back(n.sender->name());
    typed = FindControl("path_edit")->text();
    frames_at_click = gtk_testing::FramesDrawn(*this);
    std::filesystem::create_directories(kShots);
    screenshot_saved = gtk_testing::SaveScreenPng(kShots / "toolkit_window.png");
    Close(7);
  }
  static inline const std::filesystem::path kShots =
      std::filesystem::path(NUVAREL_BIN_DIR).parent_path() / "screenshots";
  std::vector<std::string> clicks;
  std::u16string typed;
  int frames_at_click = 0;
  bool screenshot_saved = false;
};

class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    // No accessibility bus and no desktop settings service on a test display.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    SetLogSink([](std::string_view) {});
    zip_ = testing_zip::MakeZip({{"window.xml", kSkin}, {"img/green.png", Png(kGreen)}, {"img/blue.png", Png(kBlue)}});
    archive_ = SkinArchive::Open(testing_zip::Span(zip_));
    ASSERT_TRUE(archive_);
    std::string error;
    runtime_ = CreateGtkRuntime(&error);
    ASSERT_TRUE(runtime_) << error;
  }
  void TearDown() override {
    runtime_.reset();
    SetLogSink(nullptr);
  }

  testing_support::ScopedXvfb xvfb_;
  std::string zip_;
  std::shared_ptr<const SkinArchive> archive_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(GtkWindowTest, AWindowIsShownClickedThroughTheServerAndClosedWithACode) {
  RealWindow window;
  std::string error;
  ASSERT_TRUE(window.Create({nullptr, u"Nuvarel toolkit test", Point{200, 150}, archive_}, &error)) << error;
  EXPECT_EQ(window.ClientRect(), (Rect{200, 150, 520, 350}));  // no compositor: no shadow around it

  // The user's side: wait for the window on the screen, type into the edit,
  // then click the button, all through the X server.
  std::vector<std::optional<int>> steps;
  std::thread user([&] {
    auto run = [&](std::vector<std::string> args) { steps.push_back(testing_support::RunXTool("xdotool", args)); };
    run({"search", "--sync", "--onlyvisible", "--name", "Nuvarel toolkit test"});
    run({"mousemove", "--sync", "360", "313", "click", "1"});
    run({"type", "--delay", "20", "ab"});
    run({"key", "BackSpace"});
    run({"type", "c"});
    run({"mousemove", "--sync", "360", "274", "click", "1"});
  });
  const int code = window.ShowModal();
  user.join();
  EXPECT_EQ(steps, std::vector<std::optional<int>>(6, 0));
  EXPECT_EQ(code, 7);
  EXPECT_EQ(window.clicks, (std::vector<std::string>{"close_btn"}));
  EXPECT_EQ(window.typed, u"ac");
  EXPECT_FALSE(window.IsAlive());

  // The screen as it was at the click: the window where it was put, the
  // button's picture (its hot one once the pointer's redraw is on the
  // screen), the client area's grey around it.
  EXPECT_GT(window.frames_at_click, 0);
  ASSERT_TRUE(window.screenshot_saved);
  cairo_surface_t* shot = cairo_image_surface_create_from_png((RealWindow::kShots / "toolkit_window.png").c_str());
  ASSERT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(shot), 1280);
  auto pixel = [&](int x, int y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(shot) +
                                                        y * cairo_image_surface_get_stride(shot));
    return row[x] | 0xff000000u;
  };
  EXPECT_TRUE(pixel(305, 245) == kGreen || pixel(305, 245) == kBlue) << std::hex << pixel(305, 245);
  EXPECT_EQ(pixel(210, 300), kGrey);  // the client area
  EXPECT_NE(pixel(150, 100), kGrey);  // outside the window
  cairo_surface_destroy(shot);
}

TEST_F(GtkWindowTest, ScreenFactsArePublishedAndPostsReachTheWindowThread) {
  std::optional<ScreenFacts> facts;
  std::thread([&] { facts = CurrentScreenFacts(); }).join();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 1280);
  EXPECT_EQ(facts->height, 1024);
  EXPECT_GT(facts->dpi, 0);

  struct Counting : RealWindow {
    bool HandleCustomMessage(Message& m) override {
      if (m.id != kMessageUser + 1) return false;
      seen.push_back(*m.payload.Get<int>());
      if (seen.size() == 400) Close(3);
      return true;
    }
    std::vector<int> seen;
  } window;
  ASSERT_TRUE(window.Create({nullptr, u"posts", std::nullopt, archive_}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([h = window.Handle(), t] {
      for (int i = 0; i < 100; ++i) h.Post(kMessageUser + 1, std::make_unique<int>(t * 1000 + i));
    });
  }
  EXPECT_EQ(window.ShowModal(), 3);
  for (auto& t : threads) t.join();
  std::vector<int> last(4, -1);
  for (int v : window.seen) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_EQ(window.Handle().Post(kMessageUser + 1, std::make_unique<int>(0)), false);
}

TEST_F(GtkWindowTest, ABoxsNestedLoopKeepsHandlingTheOwnersPosts) {
  constexpr uint32_t kOpenBox = kMessageUser + 1, kNote = kMessageUser + 2;
  struct Main : RealWindow {
    bool HandleCustomMessage(Message& m) override {
      if (m.id == kNote) {
        notes.push_back(*m.payload.Get<int>());
        return true;
      }
      if (m.id != kOpenBox) return false;
      // A box opened inside a message handler, as the window's notices do.
      struct Box : RealWindow {
        void Notify(const Notification& n) override {
          if (n.type != NotifyType::kTimer) return;
          owner_disabled = owner_disabled && !owner->IsEnabled();  // at every tick
          if (owner->notes.size() == 3) Close(2);
        }
        Main* owner = nullptr;
        bool owner_disabled = true;
      } box;
      box.owner = this;
      if (!box.Create({this, u"box", std::nullopt, archive})) return true;
      box.SetTimer(box.FindControl("close_btn"), 1, 10);
      box_result = box.ShowModal();
      owner_disabled_meanwhile = box.owner_disabled;
      Close(9);
      return true;
    }
    std::shared_ptr<const SkinArchive> archive;
    std::vector<int> notes;
    int box_result = -1;
    bool owner_disabled_meanwhile = false;
  } main;
  main.archive = archive_;
  ASSERT_TRUE(main.Create({nullptr, u"main", std::nullopt, archive_}));
  std::thread poster([h = main.Handle()] {
    h.Post(kOpenBox);
    for (int i = 0; i < 3; ++i) h.Post(kNote, std::make_unique<int>(i));
  });
  EXPECT_EQ(main.ShowModal(), 9);
  poster.join();
  EXPECT_EQ(main.box_result, 2);
  EXPECT_EQ(main.notes, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(main.owner_disabled_meanwhile);
}

// Another X client that hears of top-level windows mapping and reads each
// back at once, as the screen shows it from the map on.
class MapWatcher {
 public:
  struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };
  using Image = std::unique_ptr<XImage, ImageFree>;
  MapWatcher() : x_(XOpenDisplay(nullptr)) {
    if (!x_) return;
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    XSync(x_, False);
  }
  ~MapWatcher() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  // The pixels of the next top-level window to map, read as its map is
  // reported; empty when none maps within 30 s.
  Image ReadNextMapped(int width, int height) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(x_)) {
        pollfd fd{ConnectionNumber(x_), POLLIN, 0};
        poll(&fd, 1, 1000);
        continue;
      }
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type != MapNotify || event.xmap.override_redirect) continue;
      mapped_ = event.xmap.window;
      return Read(width, height);
    }
    return nullptr;
  }
  // The last mapped window's pixels now.
  Image Read(int width, int height) {
    return Image(mapped_ == None ? nullptr : XGetImage(x_, mapped_, 0, 0, width, height, AllPlanes, ZPixmap));
  }
  static uint32_t Rgb(const Image& image, int x, int y) {
    return static_cast<uint32_t>(XGetPixel(image.get(), x, y) & 0xffffff);
  }

 private:
  Display* x_;
  ::Window mapped_ = None;
};

// The page is on the screen the moment the window maps, before the loop
// has turned once (so before any draw): another X client reads the window
// back as it hears of the map, and finds the frame that the loop's draw
// then puts there, pixel for pixel; it holds the page again when it maps
// once more after a hide. At GTK's window scales 1 and 2.
class GtkWindowMapTest : public GtkWindowTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Read when GTK starts, in this test's own process.
    setenv("GDK_SCALE", std::to_string(GetParam()).c_str(), 1);
    GtkWindowTest::SetUp();
  }
};

TEST_P(GtkWindowMapTest, AWindowHoldsItsPageAsItMaps) {
  const int scale = GetParam();
  const int width = 320 * scale, height = 200 * scale;
  MapWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  // Beyond the round corners (a radius of 2) the window's shape shows
  // nothing of it.
  const int corner = 4 * scale;
  auto same = [corner](const MapWatcher::Image& a, const MapWatcher::Image& b) {
    for (int y = 0; y < a->height; ++y) {
      for (int x = 0; x < a->width; ++x) {
        if ((x < corner || x >= a->width - corner) && (y < corner || y >= a->height - corner)) continue;
        if (XGetPixel(a.get(), x, y) != XGetPixel(b.get(), x, y)) {
          ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << XGetPixel(a.get(), x, y) << " against "
                        << XGetPixel(b.get(), x, y);
          return false;
        }
      }
    }
    return true;
  };

  RealWindow window;
  ASSERT_TRUE(window.Create({nullptr, u"mapped", Point{200, 150}, archive_}));
  window.ShowWindow(ShowCommand::kShow);
  gdk_display_flush(gdk_display_get_default());
  const auto at_map = watcher.ReadNextMapped(width, height);
  ASSERT_TRUE(at_map) << "the window never mapped";
  EXPECT_EQ(gtk_testing::FramesDrawn(window), 0);
  EXPECT_EQ(MapWatcher::Rgb(at_map, 10 * scale, 150 * scale), kGrey & 0xffffffu);    // the client area
  EXPECT_EQ(MapWatcher::Rgb(at_map, 160 * scale, 114 * scale), kGreen & 0xffffffu);  // the button's picture
  // The far corner of the button's picture: the whole page, at the scale.
  EXPECT_EQ(MapWatcher::Rgb(at_map, 219 * scale, 137 * scale), kGreen & 0xffffffu);

  // The loop's first draw: the same pixels.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  runtime_->RunUntil(
      [&] { return gtk_testing::FramesDrawn(window) > 0 || std::chrono::steady_clock::now() > deadline; });
  ASSERT_GT(gtk_testing::FramesDrawn(window), 0);
  gdk_display_sync(gdk_display_get_default());
  const auto drawn = watcher.Read(width, height);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(same(at_map, drawn)) << "the window mapped with other pixels than its first frame";

  window.ShowWindow(ShowCommand::kHide);
  window.ShowWindow(ShowCommand::kShow);
  gdk_display_flush(gdk_display_get_default());
  const auto again = watcher.ReadNextMapped(width, height);
  ASSERT_TRUE(again) << "the window never mapped again";
  EXPECT_TRUE(same(again, drawn)) << "the window mapped again without its page";
}

INSTANTIATE_TEST_SUITE_P(Scales, GtkWindowMapTest, ::testing::Values(1, 2));

// A hidden window leaves the screen at once, also when its thread then
// blocks instead of turning the loop (a quit that waits for the install to
// stop): the window thread hides it and waits while a tool on another X
// connection looks for it.
TEST_F(GtkWindowTest, AHiddenWindowLeavesTheScreenWhileItsThreadBlocks) {
  constexpr uint32_t kHideAndBlock = kMessageUser + 1;
  static constexpr char kTitle[] = "Nuvarel hidden window";
  struct Hiding : RealWindow {
    bool HandleCustomMessage(Message& m) override {
      if (m.id != kHideAndBlock) return false;
      ShowWindow(ShowCommand::kHide);
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return looked; });
      Close(5);
      return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool looked = false;  // guarded by mutex
  } window;
  ASSERT_TRUE(window.Create({nullptr, u"Nuvarel hidden window", Point{100, 100}, archive_}));
  std::optional<int> found;
  bool unmapped = false;
  std::thread user([&, h = window.Handle()] {
    found = testing_support::RunXTool("xdotool", {"search", "--sync", "--onlyvisible", "--name", kTitle});
    if (found == 0) {
      h.Post(kHideAndBlock);
      // "search" answers 1 once no mapped window has the title.
      unmapped = testing_support::WaitUntil(
          [] {
            return testing_support::RunXTool("xdotool", {"search", "--onlyvisible", "--name", kTitle}) == 1;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(20));
    } else {
      h.Close(1);
    }
    std::lock_guard lock(window.mutex);
    window.looked = true;
    window.changed.notify_all();
  });
  const int code = window.ShowModal();
  user.join();
  ASSERT_EQ(found, std::optional<int>(0)) << "the window was never shown";
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(unmapped) << "the hidden window stayed on the screen while its thread was blocked";
}

// A window that only ticks, so a loop wakes up to look at a condition
// that no window event announces.
struct Ticker : RealWindow {
  void Notify(const Notification&) override {}
};

TEST(GtkCompositedWindow, HasItsShadowAndRoundCornersWhenACompositorRuns) {
  testing_support::ScopedXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  SetLogSink([](std::string_view) {});
  auto compositor = platform::process::Spawn("/usr/bin/xcompmgr", {"xcompmgr"});
  ASSERT_TRUE(compositor);
  const std::string zip = testing_zip::MakeZip({{"window.xml", kSkin}, {"img/green.png", Png(kGreen)}});
  std::shared_ptr<const SkinArchive> archive = SkinArchive::Open(testing_zip::Span(zip));
  std::string error;
  auto runtime = CreateGtkRuntime(&error);
  ASSERT_TRUE(runtime) << error;
  {
    Ticker ticker;
    ASSERT_TRUE(ticker.Create({nullptr, u"ticker", std::nullopt, archive}));
    ticker.SetTimer(ticker.FindControl("close_btn"), 1, 20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    runtime->RunUntil([&] { return gtk_testing::IsComposited() || std::chrono::steady_clock::now() > deadline; });
    ASSERT_TRUE(gtk_testing::IsComposited());

    RealWindow window;
    ASSERT_TRUE(window.Create({nullptr, u"composited", Point{200, 150}, archive}));
    EXPECT_EQ(window.ClientRect(), (Rect{200, 150, 520, 350}));  // the shadow lies outside the client area
    // The window (of the transparent kind here) holds its frame as it maps.
    MapWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    window.ShowWindow(ShowCommand::kShow);
    gdk_display_flush(gdk_display_get_default());
    const auto at_map = watcher.ReadNextMapped(324, 204);
    ASSERT_TRUE(at_map) << "the window never mapped";
    EXPECT_EQ(gtk_testing::FramesDrawn(window), 0);
    EXPECT_EQ(MapWatcher::Rgb(at_map, 2 + 10, 2 + 150), kGrey & 0xffffffu);  // the client area, inside the shadow
    runtime->RunUntil(
        [&] { return gtk_testing::FramesDrawn(window) > 0 || std::chrono::steady_clock::now() > deadline; });
    ASSERT_GT(gtk_testing::FramesDrawn(window), 0);
    std::filesystem::create_directories(RealWindow::kShots);
    const auto file = RealWindow::kShots / "toolkit_window_composited.png";
    // The compositor puts the drawn frame on the screen a moment later, so
    // look at the screen until the client area shows (or the deadline).
    cairo_surface_t* shot = nullptr;
    auto client_shown = [&] {
      if (shot) cairo_surface_destroy(shot);
      shot = nullptr;
      if (!gtk_testing::SaveScreenPng(file)) return false;
      shot = cairo_image_surface_create_from_png(file.c_str());
      if (cairo_surface_status(shot) != CAIRO_STATUS_SUCCESS) return false;
      const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(shot) +
                                                          300 * cairo_image_surface_get_stride(shot));
      return (row[210] & 0xffffffu) == (kGrey & 0xffffffu);
    };
    runtime->RunUntil([&] { return client_shown() || std::chrono::steady_clock::now() > deadline; });
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
    auto pixel = [&](int x, int y) {
      const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(shot) +
                                                          y * cairo_image_surface_get_stride(shot));
      return row[x] & 0xffffffu;
    };
    const uint32_t screen = pixel(190, 250);        // the compositor's background, beyond the shadow
    EXPECT_EQ(pixel(210, 300), kGrey & 0xffffffu);  // the client area
    // The shadow beside the client area: darker than the screen behind it.
    EXPECT_LT(pixel(199, 250) & 0xff, screen & 0xff);
    EXPECT_LT(pixel(198, 250) & 0xff, screen & 0xff);
    EXPECT_NE(pixel(200, 150), kGrey & 0xffffffu);  // the round corner lets the shadow through
    cairo_surface_destroy(shot);
  }
  runtime.reset();
  compositor->Kill();
  compositor->Wait(std::chrono::seconds(10));
  SetLogSink(nullptr);
}

TEST(GtkRuntime, WithoutADisplayThereIsNoRuntime) {
  // Runs in its own process: GTK has not started here yet.
  const char* previous = std::getenv("DISPLAY");
  std::string saved = previous ? previous : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::string error;
  EXPECT_EQ(CreateGtkRuntime(&error), nullptr);
  EXPECT_NE(error.find("no display"), std::string::npos) << error;
  if (previous) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace gtk_window_test
}  // namespace platform::ui
