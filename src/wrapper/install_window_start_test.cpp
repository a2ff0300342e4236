// The install window's start page and cards on the headless toolkit, with
// the program's own skin and a local HTTPS web API for the app detail and
// the pictures: the rule that skips the start page, the custom card's
// heights, the install button waiting for space, the folder chooser and its
// advice box, the carousel, app ids that must not become paths, and the
// three cards saved as PNGs in build/screenshots/.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ios>
#include <set>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process_stop.h"
#include "platform/ui/window_fixture_for_tests.h"
#include "skin/skin_for_tests.h"
#include "src/global_config.h"
#include "src/impl/installer_update.h"
#include "src/tool/carousel.h"
#include "src/wrapper/box_window.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/start_page_rules.h"
#include "src/wrapper/tiny_message_box.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/local_web_api.h"

namespace {

using namespace std::chrono_literals;
using platform::ui::HeadlessRuntime;
using testing_support::ScriptedReply;

// The unsigned long long factor makes sizes such as 500 * kGB 64-bit sums. The window's labels
// count in the same unit: 20 * kGB is shown as 20.00 GB.
constexpr uint64_t kGB = 1024ull * 1024 * 1024;
// The folder next to the binaries, not inside them: with binaries in build/bin the pictures go to
// build/screenshots.
const std::filesystem::path kShots = std::filesystem::path(NUVAREL_BIN_DIR).parent_path() / "screenshots";

// A small opaque picture of one colour, as PNG bytes.
std::string Png(uint32_t rgb) { return platform::ui::window_testing::Png(0xff000000u | rgb); }

// The toolkit's image (ARGB, not premultiplied) as a PNG file.
bool SavePng(const platform::ui::Image& image, const std::filesystem::path& file) {
  // Cairo's ARGB32 holds premultiplied colours in native 32-bit words, so each pixel is converted
  // on the way in rather than copied.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  // Cairo wants pending drawing flushed before its pixels are touched directly, and wants to be
  // told afterwards that they changed; the mark_dirty call below is the other half of this pair.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // The stride is in bytes and may be larger than width * 4, so each row's start is computed from
  // it before the cast to 32-bit pixels.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < image.width; ++x) {
      const uint32_t c = image.At(x, y);
      const uint32_t a = c >> 24;
      // Scales a channel by alpha with integer division. With alpha 255 the value comes back
      // unchanged (v * 255 / 255), which is what lets the picture test compare opaque pixels
      // exactly; with alpha 128 a channel of 255 becomes 128.
      const auto pre = [a](uint32_t v) { return v * a / 255; };
      row[x] = (a << 24) | (pre((c >> 16) & 0xff) << 16) | (pre((c >> 8) & 0xff) << 8) | pre(c & 0xff);
    }
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// The texts of one tiny box request, copied so that a test can still read them after the request
// is gone. ShowTinyBox fills it by position, so the order of the fields matters.
struct BoxSeen {
  std::string card, from_card;
  std::u16string title, content, confirm, cancel;
};

// What the window held when a feedback box was asked for: its current card and the group link it
// had at that moment.
struct FeedbackBoxSeen {
  std::string from_card;
  std::string group_link;
};

// The window under test, with its boxes turned into records so that a click which asks for one
// returns at once. It also counts the finished carousel lists, which gives tests something to wait
// for, and makes two inherited members public.
class StartWindow : public InstallWindow {
 public:
  // The default fetch hands back an empty group without asking anyone; a test that needs a group
  // passes its own function.
  explicit StartWindow(GroupFetch fetch = [](const std::string&) { return KovoGroupCfg(); })
      : InstallWindow(std::move(fetch)) {}
  // Records the current card and link and opens nothing. The link is read at call time, so a group
  // that arrived late through the window's queue is seen here.
  uint32_t ShowFeedbackBox() override {
    feedback_boxes.push_back({std::string(current_card().card), kovo_group_cfg().kovo_group_link});
    return 8;
  }
  // The request is recorded before the choice between the real box and an instant confirm, so
  // `boxes` grows in both modes. With real_boxes set, the call lasts until the real box is
  // answered.
  int ShowTinyBox(const TinyBoxRequest& r) override {
    boxes.push_back({std::string(r.card), std::string(r.from_card), r.title, r.content, r.confirm_text, r.cancel_text});
    return real_boxes ? InstallWindow::ShowTinyBox(r) : static_cast<int>(kMessageBoxConfirm);
  }
  // The base class handles the list first and the counter goes up afterwards. A test that waits
  // for carousel_lists > 0 therefore finds the window already done with the pictures.
  void OnCarouselDownloaded(std::vector<CarouselImage> images) override {
    InstallWindow::OnCarouselDownloaded(std::move(images));
    ++carousel_lists;
  }
  using InstallWindow::carousel_index;
  using InstallWindow::install_directory;

  std::vector<BoxSeen> boxes;
  std::vector<FeedbackBoxSeen> feedback_boxes;
  // False answers each box with confirm at once; true opens the program's own box, which the test
  // then has to answer itself.
  bool real_boxes = false;
  int carousel_lists = 0;
};

// Each test gets a fresh root, web API and headless runtime, while GlobalConfig, Reporter and the
// other singletons outlive it. SetUp therefore puts back by hand the configuration the tests
// change, and a test adjusts it before it calls Make().
class InstallWindowStartTest : public ::testing::Test {
 protected:
  // The asserts come first: without the local API or the folder layout the remaining steps have
  // nothing to work on, and a fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(api_.ok());
    ASSERT_TRUE(platform::root::EnsureLayout());
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("install_window_start_test", std::ios_base::trunc);
    platform::ui::SetLogSink([](std::string_view) {});
    platform::ui::skin_test::EmbeddedArchive();
    // The reporter is shared by the whole process, so events of an earlier test would otherwise be
    // counted in this one.
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    for (const char* drive : {"drive_d", "drive_e"}) std::filesystem::create_directories(root_.path() / drive);
    // The default C: has 50 GB free, enough for the 20 GB that several tests ask for; tests of a
    // full drive call Machine again with less.
    Machine(50 * kGB);
    // Two pictures of different colours that download well. Tests that need a failing, slow or
    // unwanted download use other paths or script their own reply.
    api_.production().Script("/good0.png", ScriptedReply::Body(Png(0xff0000)));
    api_.production().Script("/good1.png", ScriptedReply::Body(Png(0x00ff00)));

    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_config.app_id = "";
    config.install_config.display_name = "";
    config.install_config.app_type = 0;
    config.install_config.install_mode = 0;
    config.install_config.channel_id = 77;
    config.install_config.pullup_type = 0;
    config.continue_install_count = 0;
    // Clears the engine-only flag that table tests set for some of their cases.
    config.control_flags.bits = 0;
    // The app's facts count as fetched: the disk list is read, never asked.
    config.app_info_text = "{}";
    // Zero means no space requirement, and the custom card then leaves out its space row. Tests
    // about space set their own figure before Make().
    config.disk_space_required = 0;
    config.disk_info_list.clear();
    // The folder chooser starts at this path's parent, and tests with a refused folder or an
    // unpressed install button expect this value to stay.
    config.install_directory = u"C:\\Program Files\\Corvane\\Nuvarel";
    config.carousel_images.clear();
    config.use_outer_resource = false;
    config.authorized = false;
  }
  // Both hooks belong to the process, not to the fixture. The open observer may hold references to
  // a test's local variables, so it has to go before another test opens a box.
  void TearDown() override {
    box_window::SetOpenObserver({});
    platform::ui::SetLogSink(nullptr);
  }

  // C: an SSD with `c_free` bytes free, D: a hard disk, E: a FAT32 stick.
  void Machine(uint64_t c_free) {
    // Rewrites the whole description of the machine, so a test may call it again while a window is
    // open; the window picks up the new figures when its timer reads the drives. D: and E: stay
    // the same whatever c_free is.
    root_.WriteMachineJson({{"drives",
                             {{"C",
                               {{"type", "fixed"},
                                {"file_system", "NTFS"},
                                {"total_bytes", 100 * kGB},
                                {"free_bytes", c_free},
                                {"ssd", true}}},
                              {"D",
                               {{"type", "fixed"},
                                {"file_system", "NTFS"},
                                {"total_bytes", 500 * kGB},
                                {"free_bytes", 400 * kGB},
                                {"ssd", false}}},
                              {"E", {{"type", "removable"}, {"file_system", "FAT32"}, {"usb", true}}}}}});
  }

  // Creates the window, lets ShowStartUI pick the card, then shows it. The configuration is read
  // along the way, so it has to be complete before this call. The creation check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<StartWindow> Make() {
    auto window = std::make_shared<StartWindow>();
    EXPECT_TRUE(window->CreateInstallWindow());
    window->ShowStartUI();
    window->ShowWindow(platform::ui::ShowCommand::kShow);
    return window;
  }
  static std::string Text(platform::ui::Window& window, std::string_view name) {
    auto* control = window.FindControl(name);
    return control ? base::WideToUtf8(control->text()) : "<none>";
  }
  // A missing control counts as not visible, so a check for false passes for a wrong name too; the
  // tests mostly pair it with a check for true on the same name.
  static bool Visible(platform::ui::Window& window, std::string_view name) {
    auto* control = window.FindControl(name);
    return control && control->visible();
  }
  static std::string Bk(platform::ui::Window& window, std::string_view name) {
    auto* control = window.FindControl(name);
    return control ? control->bk_image() : "<none>";
  }
  std::string Url(const std::string& path) { return api_.production().Url(path); }
  // Keeps the events of one name whose card_id matches, in the order they were recorded, so back()
  // is the newest. The result is a copy, and later clicks do not show up in it.
  std::vector<nuvarel_report::RecordedEvent> Events(const std::string& name, std::string_view card) {
    std::vector<nuvarel_report::RecordedEvent> out;
    for (auto& e : nuvarel_report::Reporter::GetInstance()->EventsNamed(name)) {
      if (e.params["card_id"] == card) out.push_back(e);
    }
    return out;
  }
  // Draws the window, checks that the drawing is as large as the client area and writes it under
  // kShots. The unsaved image is returned so that a test can hold it against the file and against
  // other cards.
  platform::ui::Image SavePicture(StartWindow& window, const char* file) {
    std::filesystem::create_directories(kShots);
    const platform::ui::Image image = runtime_.Snapshot(window);
    EXPECT_EQ(image.width, window.ClientRect().width());
    EXPECT_EQ(image.height, window.ClientRect().height());
    EXPECT_TRUE(SavePng(image, kShots / file)) << file;
    return image;
  }

  // The pixels of a saved picture (cairo's premultiplied ARGB).
  static std::vector<platform::ui::Color> LoadPicture(const std::filesystem::path& file, int* width, int* height) {
    // An unreadable file gives an empty vector and leaves width and height untouched, so the
    // caller sets them to 0 beforehand and its size checks then fail.
    std::vector<platform::ui::Color> pixels;
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
      *width = cairo_image_surface_get_width(png);
      *height = cairo_image_surface_get_height(png);
      for (int y = 0; y < *height; ++y) {
        // The stride counts bytes, so it is added to the byte pointer before the cast; the row is
        // then read one 32-bit pixel at a time.
        const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(png) +
                                                            y * cairo_image_surface_get_stride(png));
        for (int x = 0; x < *width; ++x) pixels.push_back(row[x]);
      }
    }
    // Cairo returns a surface object even when loading failed, and destroying that one is allowed,
    // so both paths end here.
    cairo_surface_destroy(png);
    return pixels;
  }

  // The order of these members matters: api_ is built from root_'s path, and destruction runs
  // backwards, so the runtime goes first, then the API, and the root folder last.
  testing_support::ScopedRoot root_;
  testing_support::LocalWebApi api_{root_.path()};
  HeadlessRuntime runtime_;
};

TEST_F(InstallWindowStartTest, InstallModeOneOrAResumedTaskSkipsTheStartPage) {
  // `legacy` follows the install mode alone: the resumed task skips the start page just as mode 1
  // does, yet it reports "0".
  const struct {
    const char* name;
    int32_t install_mode;
    int32_t continue_count;
    const char* card;
    const char* legacy;
  } cases[] = {
      {"install mode 1", 1, 0, "installing_card", "1"},
      {"resumed task", 0, 1, "installing_card", "0"},
      {"neither", 0, 0, "install_start_card", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case. Without this, the second case would find two dt_pgin events
    // instead of one.
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_config.install_mode = c.install_mode;
    config.continue_install_count = c.continue_count;
    auto window = Make();
    EXPECT_EQ(window->current_card().card, c.card);
    const bool skipped = std::string(c.card) == "installing_card";
    EXPECT_EQ(Visible(*window, "install_start_card"), !skipped);
    EXPECT_EQ(Visible(*window, "installing_card"), skipped);
    EXPECT_EQ(Visible(*window, "installing_display_card"), skipped);
    // The start card's exposures (shown, and left when skipped) carry the
    // auto-install flag.
    const auto shown = Events("dt_imp", "install_start_card");
    ASSERT_FALSE(shown.empty());
    for (auto e : shown) EXPECT_EQ(e.params["legacy"], c.legacy) << e.params["element_id"];
    // The leaving event is there exactly when the page was skipped; a start page that is still
    // showing has not been left.
    EXPECT_EQ(Events("dt_imp_end", "install_start_card").empty(), !skipped);
    EXPECT_EQ(nuvarel_report::Reporter::GetInstance()->EventsNamed("dt_pgin").size(), 1u);
    // Close is followed by a run of the queue, so this window's remaining work is done before the
    // next case builds its own window on the same runtime.
    window->Close(1);
    runtime_.RunPending();
  }
}

TEST_F(InstallWindowStartTest, TheCustomCardLosesARowForTheEngineOnlyRunAndForNoSpaceRequirement) {
  // Each missing row takes 16 pixels off the full height of 596: one gone gives 580, both gone
  // give 596 - 32 = 564.
  const struct {
    const char* name;
    bool engine_only;
    uint64_t required;
    int height;
  } cases[] = {
      {"options and space", false, 20 * kGB, 596},
      {"no space requirement", false, 0, 580},
      {"engine only", true, 20 * kGB, 580},
      {"engine only, no space requirement", true, 0, 564},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.control_flags.Set(ControlFlags::kIsRelateEngine, c.engine_only);
    config.disk_space_required = c.required;
    auto window = Make();
    ASSERT_TRUE(runtime_.Click(*window, "expand_btn"));
    EXPECT_EQ(window->current_card().card, "custom_install_card");
    EXPECT_EQ(window->ClientRect().height(), c.height);
    EXPECT_EQ(window->ClientRect().width(), 664);
    EXPECT_EQ(Visible(*window, "options_panel"), !c.engine_only);
    EXPECT_EQ(Visible(*window, "space_info_layout"), c.required > 0);
    EXPECT_EQ(Bk(*window, "main_card"), "img/bkg_custom_install.png");
    EXPECT_EQ(window->Find<platform::ui::Button>("expand_btn")->normal_image(), "img/expand_up_btn_normal.png");
    // Every shown control of the card lies inside the resized window.
    window->UpdateLayout();
    // Shrinking the window must not cut off a control. Which of these are shown depends on the
    // case, so hidden ones are passed over and the others must end at or above the new bottom
    // edge.
    for (const char* name : {"browse_btn", "start_menu_option", "auto_start_option", "left_space_label"}) {
      auto* control = window->FindControl(name);
      if (control && control->IsShown()) {
        EXPECT_LE(control->rect().bottom, c.height) << name;
      }
    }
    // The label works as a toggle like the button: on the custom card it leads back to the start
    // card and its height of 480.
    ASSERT_TRUE(runtime_.Click(*window, "expand_label"));
    EXPECT_EQ(window->current_card().card, "install_start_card");
    EXPECT_EQ(window->ClientRect().height(), 480);
    EXPECT_FALSE(Visible(*window, "custom_install_card"));
    EXPECT_EQ(Bk(*window, "main_card"), "img/bkg_main.png");
    window->Close(1);
    runtime_.RunPending();
  }
  // Events are not cleared between the cases, so the sum covers 4 cases with 2 clicks each. The
  // way back counts under the start card and as expand_btn too, although it was a click on the
  // label with the custom card showing.
  size_t expand_clicks = 0;
  for (auto e : Events("dt_clck", "install_start_card")) expand_clicks += e.params["element_id"] == "expand_btn";
  EXPECT_EQ(expand_clicks, 8u);  // the button and the label report alike
}

TEST_F(InstallWindowStartTest, TheTwoSpaceBoundAppsKeepTheButtonDisabledUntilTheDriveHasRoom) {
  // `enabled` is the button's state with 1 GB free, 20 GB needed and the authorize option ticked.
  // The first two ids wait for room; the third may go on despite the shortage.
  const struct {
    const char* name;
    const char* app_id;
    bool enabled;
  } cases[] = {
      {"space-bound app", "com.corvane.pcgame.rkwe.gravoxa", false},
      {"its client", "com.corvane.pcgame.rkwe.gravoxa.plon_client", false},
      {"any other app", "com.tide", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(1 * kGB);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.disk_info_list.clear();  // the previous case's timer filled it
    config.install_config.app_id = c.app_id;
    config.disk_space_required = 20 * kGB;
    auto window = Make();
    // With 1 GB free against 20 GB needed the left-space label takes its short wording and turns
    // red; once there is room, both its wording and its colour change.
    EXPECT_EQ(Text(*window, "need_space_label"), "所需剩余空间20.00 GB");
    EXPECT_EQ(Text(*window, "left_space_label"), "剩余1.00 GB");
    EXPECT_EQ(window->FindControl("left_space_label")->text_color(), 0xFFFF5F5Du);
    EXPECT_FALSE(window->enough_space());
    // Ticked before the button is looked at, so that space is the one condition left that can tell
    // the cases apart.
    ASSERT_TRUE(runtime_.Click(*window, "authorize_option"));
    EXPECT_TRUE(config.authorized);
    auto* button = window->Find<platform::ui::Button>("install_btn");
    EXPECT_EQ(button->enabled(), c.enabled);
    // The look is the same in all three cases, so a disabled button keeps its normal picture and
    // white text.
    EXPECT_EQ(button->normal_image(), "img/main_btn_normal.png");
    EXPECT_EQ(button->text_color(), 0xFFFFFFFFu);

    // Room is made on C:; timer 2 reads the drive again.
    Machine(30 * kGB);
    runtime_.Advance(3000ms);
    // 30 GB free covers the 20 GB needed, so the button is now enabled for all three ids without
    // another click.
    EXPECT_TRUE(button->enabled());
    EXPECT_EQ(Text(*window, "left_space_label"), "可用空间30.00 GB");
    EXPECT_EQ(window->FindControl("left_space_label")->text_color(), 0xFF888888u);
    window->Close(1);
    runtime_.RunPending();
  }
}

TEST_F(InstallWindowStartTest, BrowseTakesTheNuvarelSubfolderOrAdvisesAgainstAFatDrive) {
  GlobalConfig::GetInstance().disk_space_required = 20 * kGB;
  auto window = Make();
  EXPECT_EQ(Text(*window, "disk_label"), "SSD");
  EXPECT_EQ(window->FindControl("disk_label")->text_padding(), (platform::ui::Rect{8, 0, 0, 3}));
  ASSERT_TRUE(runtime_.Click(*window, "expand_btn"));

  // The queued folder is the answer to the next chooser, so it has to be in place before the click
  // on browse_btn.
  runtime_.QueueFolderChoice(u"D:\\Games");
  ASSERT_TRUE(runtime_.Click(*window, "browse_btn"));
  // The chosen D:\Games is not used as it is: the product's own subfolder is added, in the edit
  // box and in the window's install_directory alike.
  EXPECT_EQ(window->Find<platform::ui::Edit>("install_path_edit")->text(), u"D:\\Games\\Nuvarel");
  EXPECT_EQ(window->install_directory, u"D:\\Games\\Nuvarel");
  EXPECT_EQ(Text(*window, "disk_label"), "HDD");
  EXPECT_EQ(window->FindControl("disk_label")->text_padding(), (platform::ui::Rect{4, 0, 0, 3}));
  EXPECT_EQ(Text(*window, "left_space_label"), "可用空间400.00 GB");
  // Only StartInstall hands the folder to the configuration.
  EXPECT_EQ(GlobalConfig::GetInstance().install_directory, u"C:\\Program Files\\Corvane\\Nuvarel");
  EXPECT_TRUE(window->boxes.empty());

  runtime_.QueueFolderChoice(u"E:\\Apps");
  ASSERT_TRUE(runtime_.Click(*window, "browse_btn"));
  // An ASSERT, because the next line refers to the first element and would read past the end if no
  // box had been asked for.
  ASSERT_EQ(window->boxes.size(), 1u);
  const BoxSeen& box = window->boxes[0];
  EXPECT_EQ(box.card, "removeable_tip_card");
  EXPECT_EQ(box.from_card, "custom_install_card");
  EXPECT_EQ(box.title, u"安装建议");
  EXPECT_EQ(box.content,
            u"该目录所在的E盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
  EXPECT_EQ(box.confirm, u"确定");
  EXPECT_TRUE(box.cancel.empty());
  // The refused drive changes nothing: the earlier choice on D: stays, rather than the default
  // folder coming back.
  EXPECT_EQ(window->install_directory, u"D:\\Games\\Nuvarel");

  runtime_.QueueFolderChoice(std::nullopt);  // cancelled
  ASSERT_TRUE(runtime_.Click(*window, "browse_btn"));
  EXPECT_EQ(window->install_directory, u"D:\\Games\\Nuvarel");
  EXPECT_EQ(window->boxes.size(), 1u);
  // Three presses of browse_btn give three clicks, the cancelled one included. The click that
  // opened this card is not among them, since it is reported under the start card.
  EXPECT_EQ(Events("dt_clck", "custom_install_card").size(), 3u);
}

// The chooser opens at the folder that holds the install folder: choosing
// it again keeps the install folder as it is.
TEST_F(InstallWindowStartTest, TheFolderChooserOpensWhereTheInstallGoes) {
  auto window = Make();
  ASSERT_TRUE(runtime_.Click(*window, "expand_btn"));
  runtime_.QueueFolderChoice(u"D:\\Games");
  ASSERT_TRUE(runtime_.Click(*window, "browse_btn"));
  runtime_.QueueFolderChoice(std::nullopt);
  ASSERT_TRUE(runtime_.Click(*window, "browse_btn"));
  // The first chooser opens at the parent of the default folder. The second opens at D:\Games, not
  // at D:\Games\Nuvarel, so confirming it would lead to the same install folder instead of a
  // nested one.
  EXPECT_EQ(runtime_.FolderChooserStarts(), (std::vector<std::u16string>{u"C:\\Program Files\\Corvane", u"D:\\Games"}));
}

// The progress page's feedback link and icon open the feedback tip box for
// the current card with the fetched support group; the click is the
// progress page's.
TEST_F(InstallWindowStartTest, TheFeedbackLinkAndIconOpenTheTipBox) {
  // Built by hand instead of with Make(), which has no way to pass a fetch function.
  auto window = std::make_shared<StartWindow>([](const std::string&) {
    KovoGroupCfg group;
    group.kovo_group_link = "https://127.0.0.1/kovo/fetched";
    return group;
  });
  ASSERT_TRUE(window->CreateInstallWindow());
  window->ShowStartUI();
  window->ShowWindow(platform::ui::ShowCommand::kShow);
  // The fetched group reaches the window through its queue.
  runtime_.RunUntil([&] { return window->kovo_group_cfg().kovo_group_link == "https://127.0.0.1/kovo/fetched"; });
  // Switches the card directly, so the feedback controls can be tried without starting an install.
  window->SwitchCard("installing_card", false);
  for (const char* control : {"feedback_label", "feedback_icon"}) {
    SCOPED_TRACE(control);
    // Makes the click count of exactly one hold for each control on its own. feedback_boxes is not
    // cleared, so it ends at two after the loop.
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    ASSERT_TRUE(runtime_.Click(*window, control));
    ASSERT_FALSE(window->feedback_boxes.empty());
    EXPECT_EQ(window->feedback_boxes.back().from_card, "installing_card");
    EXPECT_EQ(window->feedback_boxes.back().group_link, "https://127.0.0.1/kovo/fetched");
    const auto clicks = Events("dt_clck", "installing_card");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].params.at("element_id"), control);
  }
  EXPECT_EQ(window->feedback_boxes.size(), 2u);
}

TEST_F(InstallWindowStartTest, TheAdviceIsTheProgramsOwnMessageBoxOverTheWindow) {
  auto window = Make();
  window->real_boxes = true;
  ASSERT_TRUE(runtime_.Click(*window, "expand_btn"));
  std::u16string title, content;
  // Runs while the box is open, which is when its labels can be read. The texts are copied into
  // locals for the checks after the box has closed.
  box_window::SetOpenObserver([&](platform::ui::Window& box) {
    title = box.FindControl("title_label")->text();
    content = box.FindControl("content_label")->text();
    EXPECT_FALSE(Visible(box, "cancel_btn"));
    // The confirm click waits until the runtime is idle instead of happening inside the observer,
    // so the box has finished opening when it is answered.
    runtime_.WhenIdle([&] { EXPECT_TRUE(runtime_.Click(box, "confirm_btn")); });
  });
  runtime_.QueueFolderChoice(u"E:\\Apps");
  ASSERT_TRUE(runtime_.Click(*window, "browse_btn"));
  EXPECT_EQ(title, u"安装建议");
  EXPECT_NE(content.find(u"E盘"), std::u16string::npos);
  // The owner window takes input again after the box is gone, and the advice left the install
  // folder as it was.
  EXPECT_TRUE(window->IsEnabled());
  EXPECT_EQ(window->install_directory, u"C:\\Program Files\\Corvane\\Nuvarel");
}

TEST_F(InstallWindowStartTest, TheCarouselShowsDownloadsOnlyWhenEveryPictureCame) {
  // One failed picture is enough to drop the whole set: in the second case the two good downloads
  // are not shown either, and all four positions keep the built-in pictures.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    bool downloaded[4];  // which positions show a downloaded picture
  } cases[] = {
      {"two good pictures", {"/good0.png", "/good1.png"}, {true, true, false, false}},
      {"two good and one failing", {"/good0.png", "/good1.png", "/gone.png"}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.carousel_images.clear();
    for (const auto& path : c.paths) config.carousel_images.push_back({0, Url(path), {}});
    auto window = Make();
    // The downloads end in the background, so the card is looked at after the list has been handed
    // over. The entries stay in the configuration even when one of them failed.
    runtime_.RunUntil([&] { return window->carousel_lists > 0; });
    ASSERT_EQ(config.carousel_images.size(), c.paths.size());

    window->SwitchCard("installing_card", false);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // Each step takes five seconds. The first position is checked without moving the clock, so
      // the loop sees indexes 0, 1, 2 and 3.
      if (i > 0) runtime_.Advance(5000ms);
      EXPECT_EQ(window->carousel_index, static_cast<unsigned>(i));
      const std::string shown = Bk(*window, "display_card");
      // The flags are true just where the configuration has an entry. Positions 2 and 3 of the
      // two-picture case take the other branch and so do not index past the end of the list.
      if (c.downloaded[i]) {
        EXPECT_EQ(shown, base::WideToUtf8(config.carousel_images[static_cast<size_t>(i)].local_file));
        EXPECT_TRUE(platform::fs::IsRegularFile(config.carousel_images[static_cast<size_t>(i)].local_file));
      } else {
        EXPECT_EQ(shown, "img/carousel_" + std::to_string(i) + ".png");
      }
      // Moving on lights the dot of the new position and turns off the one before it. The first
      // position has no predecessor to check.
      if (i > 0) {
        EXPECT_EQ(Bk(*window, "carousel_" + std::to_string(i) + "_btn"), "img/carousel_enable_btn.png");
        EXPECT_EQ(Bk(*window, "carousel_" + std::to_string(i - 1) + "_btn"), "img/carousel_disable_btn.png");
      }
    }
    // A dot shows its own picture.
    ASSERT_TRUE(runtime_.Click(*window, "carousel_1_btn"));
    EXPECT_EQ(window->carousel_index, 1u);
    // Compares two truths: position 1 shows something other than its built-in picture exactly when
    // the case says it was downloaded.
    EXPECT_EQ(Bk(*window, "display_card") != "img/carousel_1.png", c.downloaded[1]);
    window->Close(1);
    runtime_.RunPending();
  }
}

TEST_F(InstallWindowStartTest, AWindowThatGoesStopsAndJoinsItsCarouselDownload) {
  // The reply is held back for two minutes, far longer than the test should take, so the transfer
  // is surely still running when the window goes.
  api_.production().Script("/slow.png", ScriptedReply::Delayed(Png(0), 120s));
  GlobalConfig::GetInstance().carousel_images = {{0, Url("/slow.png"), {}}};
  auto window = Make();
  // Waits until the server has the request. Dropping the window earlier could end the download
  // before it began, and the abort of a running transfer would not be tested.
  ASSERT_TRUE(api_.production().WaitForRequests(1, 30s));
  window.reset();  // returns once the transfer is aborted and the thread joined
  runtime_.RunPending();
  EXPECT_EQ(GlobalConfig::GetInstance().carousel_images[0].downloaded, 0);
  EXPECT_EQ(api_.production().Requests().size(), 1u);  // no second transport after the stop
}

TEST_F(InstallWindowStartTest, AnAppIdThatIsNoPackageNameNeverBecomesAPath) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  // An id with parent steps would lead out of the folder if it were joined to a path. Outer
  // resources are switched on and a good picture is listed, so several places that could use the
  // id are in play.
  config.install_config.app_id = "../../evil";
  config.use_outer_resource = true;
  config.carousel_images = {{0, Url("/good0.png"), {}}};
  auto window = Make();
  // The list is still handed over although nothing was downloaded; the wait makes sure the empty
  // request list below is the final result and not an early look.
  runtime_.RunUntil([&] { return window->carousel_lists > 0; });
  EXPECT_TRUE(api_.production().Requests().empty());  // neither detail nor picture asked
  EXPECT_EQ(config.carousel_images[0].downloaded, 0);
  EXPECT_TRUE(config.carousel_images[0].local_file.empty());
  const std::u16string temp = GetProductTempPath(2);
  EXPECT_FALSE(platform::fs::Exists(JoinPath(temp, u"evil")));
  EXPECT_FALSE(platform::fs::Exists(JoinPath(GetMakerTempPath(false), u"evil")));
  // Without a usable id the logo falls back to a picture from the skin, even though outer
  // resources are on.
  EXPECT_EQ(Bk(*window, "app_label"), "img/sdk_wuk.png");
}

TEST_F(InstallWindowStartTest, OuterResourcesGiveTheWindowIconAndTheLogo) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.app_id = "com.tide";
  config.use_outer_resource = true;
  const auto icon = GetInstallerResDir("com.tide", "app.ico");
  const auto logo = GetInstallerResDir("com.tide", "img/app_logo.png");
  // Both lookups return optionals, so they are checked before they are dereferenced below.
  ASSERT_TRUE(icon && logo);
  // The logo lies one level deeper, in img, and that folder has to exist before the file is
  // written. Both files must be there before Make(), which picks them up.
  ASSERT_TRUE(platform::fs::CreateDirectories(platform::winpath::Parent(*logo)));
  const std::string picture = Png(0x0000ff);
  ASSERT_TRUE(platform::fs::WriteFileAtomic(*icon, picture));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(*logo, picture));
  auto window = Make();
  // The icon is compared by its bytes and the logo by its path: the window gets the file's content
  // for the one and a file name for the other.
  EXPECT_EQ(runtime_.State(*window).icon, picture);
  EXPECT_EQ(Bk(*window, "app_label"), base::WideToUtf8(*logo));
}

TEST_F(InstallWindowStartTest, AnInstalledEngineOffersNoCustomInstall) {
  MultiInst& inst = MultiInst::GetInstance();
  // Puts together an installed engine from two version values in the registry and two files in the
  // client's bin folder.
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentOther), u"Version", u"3.0.86.9"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, inst.GetComponentKey(kComponentClient), u"Version", u"5.1.0.0"));
  const std::u16string bin = inst.GetComponentBinPath(kComponentClient, true);
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\NuvarelStore.exe", "MZ"));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(bin + u"\\Nuvarel.exe", "MZ"));
  // Checks the arrangement itself. If it were not recognised as installed, the checks below would
  // fail for a reason that has nothing to do with the window.
  ASSERT_TRUE(GlobalConfig::IsEngineInstalled());
  auto window = Make();
  EXPECT_EQ(window->current_card().card, "install_start_card");
  EXPECT_FALSE(Visible(*window, "expand_btn"));
  EXPECT_FALSE(Visible(*window, "expand_label"));
  // Click returns false for a hidden control, so there is no way to the custom card and the start
  // card stays.
  EXPECT_FALSE(runtime_.Click(*window, "expand_btn"));
  EXPECT_FALSE(runtime_.Click(*window, "expand_label"));
  EXPECT_EQ(window->current_card().card, "install_start_card");
}

TEST_F(InstallWindowStartTest, AnEngineOnlySdkInstallFetchesNoDetail) {
  GlobalConfig::GetInstance().install_config.app_id = "com.vuzizeri.install.engine";
  auto window = Make();
  // SetUp left the carousel list empty, so a request here could only come from another fetch such
  // as the app detail.
  EXPECT_TRUE(api_.production().Requests().empty());
  EXPECT_TRUE(Visible(*window, "main_logo_card"));
  EXPECT_FALSE(Visible(*window, "app_logo_card"));
}

TEST_F(InstallWindowStartTest, TheAppsDetailNamesTheStartPage) {
  // The JSON is cut in two to insert the local server's address for the icon, which is known only
  // at run time.
  api_.production().Script(
      "/pc_wuk_client/dider_get_app_detail",
      ScriptedReply::Body(R"({"code":0,"data":{"apps":{"com.tide":{"app_name":"Tide","downloader_icon":")" +
                          Url("/good0.png") + R"(","icon":"","game_type":2,"pkg_name":"com.tide"}}}})"));
  const struct {
    const char* name;
    bool engine_only;
    const char* tips;
  } cases[] = {
      {"app install", false, "1.安装岚舟拾贝匣——2.在电脑运行Tide"},
      {"engine only", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_config.app_id = "com.tide";
    config.control_flags.Set(ControlFlags::kIsRelateEngine, c.engine_only);
    auto window = Make();
    // SetUp left the name empty and the test does not set it, so in the first case "Tide" comes
    // from the scripted detail.
    EXPECT_EQ(config.install_config.display_name, "Tide");
    EXPECT_FALSE(Visible(*window, "main_logo_card"));
    EXPECT_TRUE(Visible(*window, "app_logo_card"));
    EXPECT_EQ(Text(*window, "app_install_name_label"), "Tide");
    EXPECT_EQ(Text(*window, "app_install_title_label"), "岚舟拾贝匣移动应用引擎为你运行");
    EXPECT_EQ(Text(*window, "app_install_tips_label"), c.tips);
    // The icon is stored under the app id, com.tide.png, and the control shows that local file
    // instead of the address in the detail.
    EXPECT_EQ(Bk(*window, "app_label"), base::WideToUtf8(JoinPath(GetProductTempPath(2), u"com.tide.png")));
    // The hint depends on the machine the test runs on, so the expected text comes from the same
    // rule instead of a fixed string.
    EXPECT_EQ(Text(*window, "installing_brand_hint"), start_page::BrandHint(base::GetNativeMachine(true)));
    window->Close(1);
    runtime_.RunPending();
    // The user's quit stopped the process, which would end the next
    // window's requests at once.
    platform::ResetProcessStopForTesting();
  }
}

TEST_F(InstallWindowStartTest, OptionClicksTakeTheNewStateAndReportIt) {
  auto window = Make();
  ASSERT_TRUE(runtime_.Click(*window, "expand_btn"));
  GlobalConfig& config = GlobalConfig::GetInstance();
  // Points straight at the configuration fields that the clicks are expected to fill. They are
  // optionals, so "not set" differs from both 0 and 1.
  const struct {
    const char* option;
    std::optional<int32_t>* field;
  } cases[] = {
      {"start_menu_option", &config.install_config.create_start_menu_link},
      {"desktop_link_option", &config.install_config.create_desktop_link},
      {"auto_start_option", &config.install_config.auto_start_market},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The starting state is read, not assumed: an option that was on has to end as 0 and
    // "disable", one that was off as 1 and "enable".
    const bool before = window->Find<platform::ui::Option>(c.option)->selected();
    ASSERT_TRUE(runtime_.Click(*window, c.option));
    // An empty optional equals neither 0 nor 1, so this also proves that the click wrote the
    // field.
    EXPECT_EQ(*c.field, before ? 0 : 1);
    EXPECT_EQ(window->Find<platform::ui::Option>(c.option)->selected(), !before);
    auto clicks = Events("dt_clck", "custom_install_card");
    ASSERT_FALSE(clicks.empty());
    // Clicks of the earlier options are still in the list, so the newest one is the one to check.
    EXPECT_EQ(clicks.back().params["element_id"], c.option);
    EXPECT_EQ(clicks.back().params["setup"], before ? "disable" : "enable");
  }
  EXPECT_TRUE(config.desktop_link_changed);
}

TEST_F(InstallWindowStartTest, TheCompletionCardStopsTheCarouselAndExits) {
  auto window = Make();
  window->SwitchCard("installing_card", false);
  // One step of the carousel shows that it was running; otherwise an index that stands still at
  // the end would prove nothing.
  runtime_.Advance(5000ms);
  EXPECT_EQ(window->carousel_index, 1u);
  window->SwitchCard("install_complete_card", true);
  EXPECT_EQ(window->current_card().card, "install_complete_card");
  EXPECT_TRUE(window->current_card().legacy);
  // Leaving has begun as soon as the card is switched, but the window is gone only after the queue
  // has run.
  EXPECT_TRUE(window->exiting());
  runtime_.RunPending();
  EXPECT_FALSE(window->IsAlive());
  // The shared pointer keeps the object after its window is closed, so the index can still be
  // read; it stayed where the completion card found it.
  EXPECT_EQ(window->carousel_index, 1u);
  auto complete = Events("dt_imp", "install_complete_card");
  ASSERT_FALSE(complete.empty());
  EXPECT_EQ(complete[0].params["legacy"], "1");
}

TEST_F(InstallWindowStartTest, TheThreeCardsAreSavedAsPictures) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_config.display_name = "Tide";
  config.install_config.app_id = "com.tide";
  // The default 50 GB free on C: covers this, so the install button pressed further down is not
  // held back by space.
  config.disk_space_required = 20 * kGB;
  auto window = Make();
  ASSERT_TRUE(runtime_.Click(*window, "authorize_option"));
  const platform::ui::Image start = SavePicture(*window, "install_start_card.png");
  ASSERT_TRUE(runtime_.Click(*window, "expand_btn"));
  const platform::ui::Image custom = SavePicture(*window, "custom_install_card.png");
  // Installing starts from the custom card directly, without going back to the start card.
  ASSERT_TRUE(runtime_.Click(*window, "install_btn"));
  EXPECT_EQ(window->current_card().card, "installing_card");
  const platform::ui::Image installing = SavePicture(*window, "installing_card.png");

  const std::pair<const char*, const platform::ui::Image*> pictures[] = {
      {"install_start_card.png", &start}, {"custom_install_card.png", &custom}, {"installing_card.png", &installing}};
  for (const auto& [file, image] : pictures) {
    SCOPED_TRACE(file);
    // Each file holds its card as drawn: every opaque pixel of the snapshot
    // (the shadow and the round corners are translucent)...
    int width = 0, height = 0;
    // Reads the file back from disk, so the comparison covers the writing as well as the drawing.
    const std::vector<platform::ui::Color> saved = LoadPicture(kShots / file, &width, &height);
    ASSERT_EQ(width, image->width);
    ASSERT_EQ(height, image->height);
    ASSERT_EQ(saved.size(), image->pixels.size());
    size_t opaque = 0, differing = 0;
    std::set<platform::ui::Color> colours;
    for (size_t i = 0; i < saved.size(); ++i) {
      // Translucent pixels differ even in a correct file, because the snapshot is not
      // premultiplied and the file, as loaded, is: 0x80ffffff comes back as 0x80808080.
      if ((image->pixels[i] >> 24) != 0xff) continue;
      ++opaque;
      differing += saved[i] != image->pixels[i];
      colours.insert(image->pixels[i]);
    }
    // More than half of the picture has to be opaque; otherwise zero differences could simply mean
    // that hardly a pixel was compared.
    EXPECT_GT(opaque, saved.size() / 2);
    EXPECT_EQ(differing, 0u);
    // ...and a card with text and pictures on it, not a blank window.
    EXPECT_GT(colours.size(), 16u);
  }
  // Every step changed what the window shows.
  EXPECT_NE(start.pixels, custom.pixels);
  EXPECT_NE(custom.pixels, installing.pixels);
  EXPECT_NE(start.pixels, installing.pixels);
}

}  // namespace
