// Windows on the headless runtime: creation and placement, clicks, the
// pointer and keyboard, timers on the virtual clock, redraws, icons and the
// runtime's stubs.
#include <thread>

#include "platform/files/fs.h"
#include "platform/ui/window_fixture_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui {
namespace {

using namespace window_testing;

TEST_F(WindowTest, CreateLoadsTheSkinRunsInitWindowAndPlacesTheWindow) {
  auto centred = Make("main.xml");
  EXPECT_TRUE(centred->init_ran);
  EXPECT_TRUE(centred->IsAlive());
  EXPECT_TRUE(centred->Handle().IsAlive());
  EXPECT_FALSE(centred->IsVisible());  // shown by the program, not by Create
  // Centred on the 1920 x 1080 screen.
  EXPECT_EQ(centred->ClientRect(), (Rect{810, 440, 1110, 640}));
  auto placed = Make("main.xml", nullptr, Point{5, 7});
  EXPECT_EQ(placed->ClientRect(), (Rect{5, 7, 305, 207}));
  // A box is centred on its owner, and kept on the screen.
  auto box = Make("box.xml", placed.get());
  EXPECT_EQ(box->ClientRect(), (Rect{55, 57, 255, 157}));
  placed->Move({-100, -100});
  box->CenterWindow();
  EXPECT_EQ(box->ClientRect(), (Rect{0, 0, 200, 100}));

  TestWindow missing(runtime_, "nothing.xml");
  std::string error;
  EXPECT_FALSE(missing.Create({nullptr, u"", std::nullopt, archive_}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(missing.Handle().Post(kMsgRecord, std::make_unique<Record>()));
  EXPECT_EQ(Record::freed, 1);
}

TEST_F(WindowTest, ClicksReachNotifyWithTheirControl) {
  auto w = Make("main.xml");
  struct Case {
    const char* control;
    bool delivered;
  } cases[] = {
      {"ok_btn", true},
      {"close_btn", true},    // in the caption area, still a button
      {"off_btn", false},     // disabled
      {"hidden_btn", false},  // its row is hidden
      {"note", false},        // a label takes no clicks
      {"no_such_control", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    w->seen.clear();
    EXPECT_EQ(runtime_.Click(*w, c.control), c.delivered);
    ASSERT_EQ(w->seen.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(w->seen[0].type, NotifyType::kClick);
      EXPECT_EQ(w->seen[0].control, c.control);
    }
  }
}

TEST_F(WindowTest, AnOptionsClickArrivesBeforeItsTickChanges) {
  auto w = Make("main.xml");
  auto* tick = w->Find<Option>("tick");
  std::vector<bool> after;
  w->on_click = [&](const std::string&) { after.push_back(tick->selected()); };
  ASSERT_TRUE(runtime_.Click(*w, "tick"));
  ASSERT_TRUE(runtime_.Click(*w, "tick"));
  ASSERT_EQ(w->seen.size(), 2u);
  // The handler sees the old state each time; the tick flips afterwards.
  EXPECT_FALSE(w->seen[0].ticked);
  EXPECT_TRUE(w->seen[1].ticked);
  EXPECT_EQ(after, (std::vector<bool>{false, true}));
  EXPECT_FALSE(tick->selected());
}

TEST_F(WindowTest, PointerMakesButtonsHotAndPushedAndOnlyAReleaseOnThePressedControlClicks) {
  auto w = Make("main.xml");
  const Point ok = Centre(*w, "ok_btn");
  const Point off = Centre(*w, "off_btn");
  auto colour = [&] { return runtime_.Snapshot(*w).At(ok.x, ok.y); };
  EXPECT_EQ(colour(), kRed);
  w->OnPointerMove(ok);
  EXPECT_EQ(colour(), kGreen);
  EXPECT_EQ(w->OnPointerDown(ok), Window::Hit::kControl);
  EXPECT_EQ(colour(), kBlue);
  w->OnPointerMove(off);  // dragged off while pressed: neither hot nor pushed-looking
  EXPECT_EQ(colour(), kRed);
  w->OnPointerUp(off);
  EXPECT_TRUE(w->seen.empty());
  w->OnPointerMove(ok);
  EXPECT_EQ(colour(), kGreen);
  w->OnPointerLeave();
  EXPECT_EQ(colour(), kRed);
  // Pressed on one control and released on another: no click either.
  w->OnPointerDown(Centre(*w, "close_btn"));
  w->OnPointerUp(ok);
  EXPECT_TRUE(w->seen.empty());
}

TEST_F(WindowTest, PressesInTheCaptionAreaDragTheWindowUnlessOnAControl) {
  auto w = Make("main.xml");
  struct Case {
    const char* what;
    Point at;
    Window::Hit hit;
  } cases[] = {
      {"caption, empty", {10, 10}, Window::Hit::kCaption},
      {"caption, a button", Centre(*w, "close_btn"), Window::Hit::kControl},
      {"below the caption", {150, 190}, Window::Hit::kNothing},
      {"a disabled button", Centre(*w, "off_btn"), Window::Hit::kControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(w->OnPointerDown(c.at), c.hit);
    w->OnPointerUp(c.at);
  }
}

TEST_F(WindowTest, AnEditTakesTheKeyboardFocusAndTypedText) {
  auto w = Make("main.xml");
  auto* edit = w->Find<Edit>("path_edit");
  w->OnText(u"lost");  // nothing has the focus yet
  EXPECT_EQ(edit->text(), u"");
  ASSERT_TRUE(runtime_.Click(*w, "path_edit"));
  EXPECT_EQ(w->focused(), edit);
  const Point at = Centre(*w, "path_edit");
  EXPECT_EQ(runtime_.Snapshot(*w).At(edit->rect().left, at.y), 0xff0000ffu);  // the focus border
  w->OnText(u"D:\\游戏\t");                                                   // the tab is a key, not text
  w->OnText(u"\U0001F600");
  w->OnBackspace();  // takes the whole surrogate pair
  w->OnBackspace();
  EXPECT_EQ(edit->text(), u"D:\\游");
  ASSERT_TRUE(runtime_.Click(*w, "fixed_edit"));  // read-only: no focus
  EXPECT_EQ(w->focused(), nullptr);
  w->OnText(u"x");
  EXPECT_EQ(w->Find<Edit>("fixed_edit")->text(), u"");
  ASSERT_TRUE(runtime_.Click(*w, "path_edit"));
  edit->SetEnabled(false);
  w->OnText(u"x");
  EXPECT_EQ(edit->text(), u"D:\\游");
}

TEST_F(WindowTest, ControlTimersFireOnTheVirtualClockAndAreKilledById) {
  auto w = Make("main.xml");
  Control* note = w->FindControl("note");
  Control* bar = w->FindControl("bar");
  ASSERT_TRUE(w->SetTimer(note, 1, 5000));
  ASSERT_TRUE(w->SetTimer(bar, 2, 3000));
  ASSERT_TRUE(w->SetTimer(bar, 1, 4000));  // the same id on another control is another timer
  EXPECT_FALSE(w->SetTimer(note, 3, 0));
  runtime_.Advance(std::chrono::milliseconds(9000));
  auto fired = [&] {
    std::vector<std::tuple<std::string, int, long>> out;
    for (const Seen& s : w->seen) {
      EXPECT_EQ(s.type, NotifyType::kTimer);
      out.emplace_back(s.control, s.timer_id, static_cast<long>(s.at.count()));
    }
    w->seen.clear();
    return out;
  };
  using F = std::vector<std::tuple<std::string, int, long>>;
  EXPECT_EQ(
      fired(),
      (F{{"bar", 2, 3000}, {"bar", 1, 4000}, {"note", 1, 5000}, {"bar", 2, 6000}, {"bar", 1, 8000}, {"bar", 2, 9000}}));
  w->KillTimer(bar, 2);
  w->KillTimer(note, 7);                    // no such timer: nothing happens
  ASSERT_TRUE(w->SetTimer(note, 1, 1000));  // restarting counts from now
  runtime_.Advance(std::chrono::milliseconds(3000));
  // On a tie the timer started first fires first.
  EXPECT_EQ(fired(), (F{{"note", 1, 10000}, {"note", 1, 11000}, {"bar", 1, 12000}, {"note", 1, 12000}}));
}

TEST_F(WindowTest, EveryChangeOfLookAsksForARedraw) {
  auto w = Make("main.xml");
  struct Case {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"enable", [&] { w->FindControl("ok_btn")->SetEnabled(false); }},
      {"tick", [&] { w->Find<Option>("tick")->SetSelected(true); }},
      {"text", [&] { w->FindControl("note")->SetText(u"新的"); }},
      {"text colour", [&] { w->FindControl("note")->SetTextColor(0xffff0000); }},
      {"background image", [&] { w->FindControl("note")->SetBkImage("img/red.png"); }},
      {"button image", [&] { w->Find<Button>("ok_btn")->SetHotImage("img/blue.png"); }},
      {"progress value", [&] { w->Find<Progress>("bar")->SetValue(40); }},
      {"visibility", [&] { w->FindControl("hidden_row")->SetVisible(true); }},
      {"padding",
       [&] {
         w->FindControl("note")->SetPadding({4, 0, 0, 0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const int before = runtime_.State(*w).redraws;
    c.apply();
    EXPECT_GT(runtime_.State(*w).redraws, before);
  }
  // The drawing follows: the text colour and the hidden row's button.
  runtime_.Snapshot(*w);
  EXPECT_TRUE(runtime_.Click(*w, "hidden_btn"));
}

TEST_F(WindowTest, ShowHideMinimiseBringToFrontAndResize) {
  auto a = Make("main.xml");
  auto b = Make("main.xml");
  a->ShowWindow(ShowCommand::kShow);
  EXPECT_TRUE(a->IsVisible());
  a->ShowWindow(ShowCommand::kMinimize);
  EXPECT_TRUE(a->IsMinimized());
  a->BringToFront();
  EXPECT_FALSE(a->IsMinimized());
  EXPECT_TRUE(runtime_.State(*a).on_top);
  b->BringToFront();
  EXPECT_FALSE(runtime_.State(*a).on_top);
  a->ShowWindow(ShowCommand::kHide);
  EXPECT_FALSE(a->IsVisible());
  // The program's resize: the client grows and the tree is laid out again.
  a->ResizeClient({300, 260});
  EXPECT_EQ(a->ClientRect().height(), 260);
  EXPECT_EQ(a->skin()->client, (Size{300, 260}));
  EXPECT_EQ(runtime_.Snapshot(*a).height, 260);
}

TEST_F(WindowTest, FolderChooserClipboardAndScreenFacts) {
  runtime_.QueueFolderChoice(u"D:\\Games");
  runtime_.QueueFolderChoice(std::nullopt);
  EXPECT_EQ(runtime_.ChooseFolder(nullptr, u"", u""), u"D:\\Games");
  EXPECT_EQ(runtime_.ChooseFolder(nullptr, u"", u""), std::nullopt);           // cancelled
  EXPECT_EQ(runtime_.ChooseFolder(nullptr, u"", u"C:\\Games"), std::nullopt);  // nothing queued: cancelled
  EXPECT_EQ(runtime_.FolderChooserStarts(), (std::vector<std::u16string>{u"", u"", u"C:\\Games"}));
  EXPECT_EQ(runtime_.ClipboardText(), std::nullopt);
  runtime_.SetClipboardText(u"Diagnosis Path: x");
  EXPECT_EQ(runtime_.ClipboardText(), u"Diagnosis Path: x");

  std::optional<ScreenFacts> seen;
  std::thread([&] { seen = CurrentScreenFacts(); }).join();
  EXPECT_EQ(seen, (ScreenFacts{1920, 1080, 96, 344, 194}));
}

TEST_F(WindowTest, IconsFromTheExecutableOrAFile) {
  auto w = Make("main.xml");
  // The test program carries an icon group 101 of two images.
  EXPECT_TRUE(w->SetIconResource(101));
  const std::string icon = runtime_.State(*w).icon;
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\2\0", 6));  // an .ico file of both images
  EXPECT_FALSE(w->SetIconResource(102));

  testing_support::ScopedRoot root;
  const std::string png = Png(kRed);
  const std::string corrupt = png.substr(0, 30);
  testing_support::WriteHostFile(root.path() / "logo.png", png);
  testing_support::WriteHostFile(root.path() / "broken.ico", corrupt);
  struct Case {
    const char* file;
    bool set;
  } cases[] = {{"logo.png", true}, {"broken.ico", false}, {"absent.ico", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(w->SetIconFile(fs::ToWindowsPath(root.path() / c.file)), c.set);
  }
  EXPECT_EQ(runtime_.State(*w).icon, png);  // a failed icon leaves the last one
}

TEST_F(WindowTest, ABoxMayOutliveItsOwner) {
  auto owner = Make("main.xml");
  auto box = Make("box.xml", owner.get());
  runtime_.WhenIdle([&] {
    EXPECT_FALSE(owner->IsEnabled());
    owner.reset();  // gone while its box is open
    box->Close(2);
  });
  EXPECT_EQ(box->ShowModal(), 2);  // and nothing touched the owner that is gone
}

TEST(HeadlessRuntime, ScreenFactsComeAndGoWithTheRuntime) {
  EXPECT_EQ(CurrentScreenFacts(), std::nullopt);
  {
    HeadlessRuntime runtime(ScreenFacts{1280, 1024, 144, 0, 0});
    EXPECT_EQ(Runtime::Current(), &runtime);
    EXPECT_EQ(CurrentScreenFacts()->dpi, 144);
  }
  EXPECT_EQ(Runtime::Current(), nullptr);
  EXPECT_EQ(CurrentScreenFacts(), std::nullopt);
  HeadlessRuntime no_screen(std::nullopt);
  EXPECT_EQ(CurrentScreenFacts(), std::nullopt);
}

// A window keeps inside the work area: one larger than it (a desktop scale
// of 2 leaves 640 x 512 of a 1280 x 1024 screen for a 664 x 480 window) is
// shown smaller as a whole, and a given place, the centre or a resize moves
// it in as far as it must. Its controls still take the pointer.
TEST(WindowPlacement, AWindowKeepsInsideTheWorkAreaAtAnyScale) {
  SetLogSink([](std::string_view) {});
  const std::string zip = testing_zip::MakeZip({{"main.xml", kMainSkin}});  // 300 x 200
  const std::shared_ptr<const SkinArchive> archive = SkinArchive::Open(testing_zip::Span(zip));
  ASSERT_TRUE(archive);
  struct Case {
    const char* name;
    Size screen;
    std::optional<Point> position;
    std::optional<Size> resize;
    Rect expected;
  } cases[] = {
      {"fits, centred", {1920, 1080}, std::nullopt, std::nullopt, {810, 440, 1110, 640}},
      {"fits, given inside", {1920, 1080}, Point{5, 7}, std::nullopt, {5, 7, 305, 207}},
      {"fits, given past the far corner", {1920, 1080}, Point{1800, 1000}, std::nullopt, {1620, 880, 1920, 1080}},
      {"fits, given before the near corner", {1920, 1080}, Point{-40, -30}, std::nullopt, {0, 0, 300, 200}},
      {"wider than the screen, centred", {200, 150}, std::nullopt, std::nullopt, {0, 8, 200, 141}},
      {"wider than the screen, given", {200, 150}, Point{150, 100}, std::nullopt, {0, 17, 200, 150}},
      {"taller after a resize", {400, 300}, Point{100, 100}, Size{300, 600}, {100, 0, 250, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRuntime runtime(ScreenFacts{c.screen.width, c.screen.height, 96, 0, 0});
    TestWindow w(runtime, "main.xml");
    std::string error;
    ASSERT_TRUE(w.Create({nullptr, u"title", c.position, archive}, &error)) << error;
    if (c.resize) w.ResizeClient(*c.resize);
    const Rect shown = runtime.State(w).client;
    EXPECT_EQ(shown, c.expected);
    EXPECT_EQ(w.ClientRect(), shown);
    EXPECT_GE(shown.left, 0);
    EXPECT_GE(shown.top, 0);
    EXPECT_LE(shown.right, c.screen.width);
    EXPECT_LE(shown.bottom, c.screen.height);
    // The window's own coordinates stay those of its skin.
    EXPECT_EQ(w.skin()->client, c.resize.value_or(Size{300, 200}));
    EXPECT_TRUE(runtime.Click(w, "close_btn"));
  }
  SetLogSink(nullptr);
}

TEST(HeadlessRuntime, WindowsAreMadeOnTheWindowThreadOnly) {
  SetLogSink([](std::string_view) {});
  HeadlessRuntime runtime;
  std::string error;
  std::thread([&] {
    TestWindow w(runtime, "main.xml");
    EXPECT_FALSE(w.Create({}, &error));
  }).join();
  EXPECT_NE(error.find("window thread"), std::string::npos) << error;
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace platform::ui
