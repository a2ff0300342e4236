// Windows on the headless runtime: input, clicks, timers on the virtual
// clock, close codes, modal loops and posts from other threads.
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fs.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/zip_for_tests.h"
#include "testing/scoped_root.h"

namespace platform::ui {
namespace {

constexpr Color kRed = 0xffff0000, kGreen = 0xff00ff00, kBlue = 0xff0000ff;

std::string Png(Color c) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

constexpr char kMainSkin[] = R"(<Window size="300,200" caption="0,0,0,32">
  <Font id="0" name="微软雅黑" size="12"/>
  <VerticalLayout name="root" bkcolor="#ffffffff">
    <HorizontalLayout height="32">
      <Button name="close_btn" width="16" height="16" padding="270,8,0,0"/>
    </HorizontalLayout>
    <HorizontalLayout height="40">
      <Button name="ok_btn" width="60" height="30" normalimage="img/red.png" hotimage="img/green.png"
              pushedimage="img/blue.png"/>
      <Button name="off_btn" width="60" height="30" enabled="false"/>
      <Option name="tick" width="16" height="16"/>
      <Label name="note" width="60" height="20" text="note"/>
    </HorizontalLayout>
    <HorizontalLayout height="30">
      <Edit name="path_edit" width="120" height="24" focusbordercolor="#ff0000ff"/>
      <Edit name="fixed_edit" width="120" height="24" readonly="true"/>
    </HorizontalLayout>
    <HorizontalLayout name="hidden_row" height="20" visible="false">
      <Button name="hidden_btn" width="40" height="20"/>
    </HorizontalLayout>
    <Progress name="bar" width="100" height="6"/>
  </VerticalLayout>
</Window>)";

constexpr char kBoxSkin[] = R"(<Window size="200,100" caption="0,0,0,24">
  <Font id="0" name="微软雅黑" size="12"/>
  <HorizontalLayout bkcolor="#ffeeeeee">
    <Button name="confirm_btn" width="60" height="30" padding="10,40,0,0"/>
    <Button name="cancel_btn" width="60" height="30" padding="10,40,0,0"/>
  </HorizontalLayout>
</Window>)";

struct Seen {
  NotifyType type;
  std::string control;
  int timer_id;
  bool ticked;  // an option's state when its click arrived
  std::chrono::milliseconds at;
};

// A record posted to windows that counts its own destruction.
struct Record {
  static inline std::atomic<int> freed{0};
  int thread = 0;
  int seq = 0;
  ~Record() { ++freed; }
};

constexpr uint32_t kMsgRecord = kMessageUser + 16;

class TestWindow : public Window {
 public:
  TestWindow(HeadlessRuntime& runtime, std::string skin) : runtime_(runtime), skin_file_(std::move(skin)) {}
  std::string WindowClassName() const override { return "test_window"; }
  std::string SkinFile() const override { return skin_file_; }
  void InitWindow() override { init_ran = true; }
  void Notify(const Notification& n) override {
    auto* option = As<Option>(n.sender);
    seen.push_back({n.type, n.sender->name(), n.timer_id, option && option->selected(), runtime_.Now()});
    if (n.type == NotifyType::kClick && on_click) on_click(n.sender->name());
  }
  bool HandleCustomMessage(Message& m) override {
    if (m.id != kMsgRecord) return false;
    const Record* r = m.payload.Get<Record>();
    records.emplace_back(r->thread, r->seq);
    if (take_records) kept.push_back(m.payload.Take<Record>());
    return true;
  }
  bool OnClose(int code) override {
    close_requests.push_back(code);
    return keep_on_close;
  }
  void OnFinalMessage() override { final_message = true; }

  HeadlessRuntime& runtime_;
  std::string skin_file_;
  bool init_ran = false;
  bool keep_on_close = false;
  bool take_records = false;
  bool final_message = false;
  std::function<void(const std::string&)> on_click;
  std::vector<Seen> seen;
  std::vector<std::pair<int, int>> records;
  std::vector<std::unique_ptr<Record>> kept;
  std::vector<int> close_requests;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([](std::string_view) {});
    zip_ = testing_zip::MakeZip({{"main.xml", kMainSkin},
                                 {"box.xml", kBoxSkin},
                                 {"img/red.png", Png(kRed)},
                                 {"img/green.png", Png(kGreen)},
                                 {"img/blue.png", Png(kBlue)}});
    archive_ = SkinArchive::Open(testing_zip::Span(zip_));
    ASSERT_TRUE(archive_);
    Record::freed = 0;
  }
  void TearDown() override { SetLogSink(nullptr); }

  // A window of the runtime, created (and so alive) or the test fails.
  std::unique_ptr<TestWindow> Make(std::string skin, Window* owner = nullptr,
                                   std::optional<Point> position = std::nullopt) {
    auto w = std::make_unique<TestWindow>(runtime_, std::move(skin));
    std::string error;
    EXPECT_TRUE(w->Create({owner, u"title", position, archive_}, &error)) << error;
    return w;
  }
  static Point Centre(Window& w, const char* name) {
    w.UpdateLayout();
    const Rect& r = w.FindControl(name)->rect();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  std::string zip_;
  std::shared_ptr<const SkinArchive> archive_;
  HeadlessRuntime runtime_;
};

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
      {"ok_btn", true},       {"close_btn", true},  // in the caption area, still a button
      {"off_btn", false},                            // disabled
      {"hidden_btn", false},                         // its row is hidden
      {"note", false},                               // a label takes no clicks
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
  w->OnText(u"D:\\游戏\t");  // the tab is a key, not text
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
  EXPECT_EQ(fired(), (F{{"bar", 2, 3000}, {"bar", 1, 4000}, {"note", 1, 5000}, {"bar", 2, 6000},
                        {"bar", 1, 8000}, {"bar", 2, 9000}}));
  w->KillTimer(bar, 2);
  w->KillTimer(note, 7);                          // no such timer: nothing happens
  ASSERT_TRUE(w->SetTimer(note, 1, 1000));        // restarting counts from now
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
      {"padding", [&] { w->FindControl("note")->SetPadding({4, 0, 0, 0}); }},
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

TEST_F(WindowTest, CloseCodesEndTheModalLoop) {
  struct Case {
    const char* way;
    std::function<void(TestWindow&)> close;
    int result;
  } cases[] = {
      {"confirm button", [&](TestWindow& box) { runtime_.Click(box, "confirm_btn"); }, 1},
      {"cancel button", [&](TestWindow& box) { runtime_.Click(box, "cancel_btn"); }, 2},
      {"window manager", [](TestWindow& box) { box.OnCloseRequest(); }, 0},
      {"from another thread", [](TestWindow& box) { std::thread([h = box.Handle()] { h.Close(8); }).join(); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    auto box = Make("box.xml");
    std::vector<std::string> steps;
    box->on_click = [&](const std::string& name) {
      box->Close(name == "confirm_btn" ? 1 : 2);
      steps.push_back("handler done");  // a handler that closes still finishes first
    };
    runtime_.WhenIdle([&] {
      EXPECT_TRUE(box->IsVisible());
      c.close(*box);
    });
    EXPECT_EQ(box->ShowModal(), c.result);
    steps.push_back("returned");
    EXPECT_FALSE(box->IsAlive());
    EXPECT_FALSE(box->Handle().IsAlive());
    EXPECT_TRUE(box->final_message);
    if (c.result == 1 || c.result == 2) {
      EXPECT_EQ(steps, (std::vector<std::string>{"handler done", "returned"}));
    }
  }
}

TEST_F(WindowTest, OnCloseCanKeepTheWindow) {
  auto w = Make("main.xml");
  w->keep_on_close = true;
  w->Close(1);
  w->OnCloseRequest();
  runtime_.RunPending();
  EXPECT_TRUE(w->IsAlive());
  EXPECT_EQ(w->close_requests, (std::vector<int>{0, 1}));  // the direct request first, the posted one after
  w->keep_on_close = false;
  runtime_.WhenIdle([&] { w->Close(3); });
  EXPECT_EQ(w->ShowModal(), 3);
  EXPECT_EQ(w->ShowModal(), -1);  // no window any more
}

TEST_F(WindowTest, ABoxsModalLoopKeepsHandlingTheOwnersPostsAndTimers) {
  auto main = Make("main.xml");
  main->ShowWindow(ShowCommand::kShow);
  ASSERT_TRUE(main->SetTimer(main->FindControl("note"), 1, 1000));
  int box_result = -1;
  std::vector<std::string> during;
  main->on_click = [&](const std::string& name) {
    if (name != "ok_btn") return;
    auto box = Make("box.xml", main.get());
    box->on_click = [&](const std::string&) { box->Close(2); };
    runtime_.WhenIdle([&] {
      EXPECT_FALSE(main->IsEnabled());
      EXPECT_FALSE(runtime_.State(*main).enabled);
      EXPECT_FALSE(runtime_.Click(*main, "ok_btn"));  // the owner takes no input
      // Another thread posts to the owner; the box's loop handles it.
      std::thread([h = main->Handle()] {
        for (int i = 0; i < 3; ++i) {
          auto r = std::make_unique<Record>();
          r->seq = i;
          h.Post(kMsgRecord, std::move(r));
        }
      }).join();
    });
    runtime_.WhenIdle([&] {
      during.push_back("records " + std::to_string(main->records.size()));
      runtime_.Advance(std::chrono::milliseconds(2500));
      during.push_back("timers " + std::to_string(main->seen.size() - 1));  // less the click
      runtime_.Click(*box, "cancel_btn");
    });
    box_result = box->ShowModal();
    during.push_back("box closed, owner enabled " + std::to_string(main->IsEnabled()));
    main->Close(5);
  };
  runtime_.WhenIdle([&] { runtime_.Click(*main, "ok_btn"); });
  EXPECT_EQ(main->ShowModal(), 5);
  EXPECT_EQ(box_result, 2);
  EXPECT_EQ(during, (std::vector<std::string>{"records 3", "timers 2", "box closed, owner enabled 1"}));
  EXPECT_EQ(Record::freed, 3);  // each record freed after its handler
}

TEST_F(WindowTest, AQuitEndsEveryLoop) {
  auto main = Make("main.xml");
  int box_result = -1;
  main->on_click = [&](const std::string&) {
    auto box = Make("box.xml", main.get());
    runtime_.WhenIdle([&] { std::thread([this] { runtime_.PostQuit(); }).join(); });
    box_result = box->ShowModal();
    EXPECT_TRUE(box->IsAlive());  // a quit leaves the window
  };
  runtime_.WhenIdle([&] { runtime_.Click(*main, "ok_btn"); });
  EXPECT_EQ(main->ShowModal(), 0);
  EXPECT_EQ(box_result, 0);
  EXPECT_TRUE(main->IsEnabled());
  // The quit is spent: the next loop runs.
  runtime_.WhenIdle([&] { main->Close(4); });
  EXPECT_EQ(main->ShowModal(), 4);
}

TEST_F(WindowTest, APostToAWindowThatIsGoneFailsAndFreesItsRecord) {
  auto w = Make("main.xml");
  const WindowHandle handle = w->Handle();
  ASSERT_TRUE(handle.Post(kMsgRecord, std::make_unique<Record>()));
  ASSERT_TRUE(handle.Post(kMsgRecord, std::make_unique<Record>()));
  ASSERT_TRUE(handle.Post(kMessageUser + 99, std::make_unique<Record>()));  // nobody handles this id
  w->Close(1);
  ASSERT_TRUE(handle.Post(kMsgRecord, std::make_unique<Record>()));  // behind the close
  EXPECT_EQ(Record::freed, 0);
  // Two records, the unhandled one, the close; the last record went with the window.
  EXPECT_EQ(runtime_.RunPending(), 4);
  EXPECT_EQ(w->records.size(), 2u);
  EXPECT_FALSE(w->IsAlive());
  EXPECT_EQ(Record::freed, 4);
  // Every later post fails, from any thread, and frees its record.
  std::thread([handle] { EXPECT_FALSE(handle.Post(kMsgRecord, std::make_unique<Record>())); }).join();
  EXPECT_FALSE(handle.Close(1));
  EXPECT_EQ(Record::freed, 5);
}

TEST_F(WindowTest, AHandlerMayKeepTheRecord) {
  auto w = Make("main.xml");
  w->take_records = true;
  auto r = std::make_unique<Record>();
  r->seq = 42;
  ASSERT_TRUE(w->Handle().Post(kMsgRecord, std::move(r)));
  runtime_.RunPending();
  ASSERT_EQ(w->kept.size(), 1u);
  EXPECT_EQ(w->kept[0]->seq, 42);
  EXPECT_EQ(Record::freed, 0);
  Payload wrong(std::make_unique<int>(1));
  EXPECT_EQ(wrong.Get<Record>(), nullptr);  // a payload hands out only its own type
}

TEST_F(WindowTest, PostsFromEightThreadsArriveInTheirOrder) {
  auto w = Make("main.xml");
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([h = w->Handle(), t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = std::make_unique<Record>();
        r->thread = t;
        r->seq = i;
        EXPECT_TRUE(h.Post(kMsgRecord, std::move(r)));
      }
    });
  }
  runtime_.RunUntil([&] { return w->records.size() == kThreads * kEach; });
  for (auto& t : threads) t.join();
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, seq] : w->records) {
    ASSERT_EQ(seq, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(Record::freed, kThreads * kEach);
}

TEST_F(WindowTest, DestroyingTheWindowFreesWhatIsStillQueued) {
  {
    auto w = Make("main.xml");
    for (int i = 0; i < 3; ++i) w->Handle().Post(kMsgRecord, std::make_unique<Record>());
  }
  EXPECT_EQ(Record::freed, 3);
  EXPECT_EQ(runtime_.RunPending(), 0);
}

TEST_F(WindowTest, FolderChooserClipboardAndScreenFacts) {
  runtime_.QueueFolderChoice(u"D:\\Games");
  runtime_.QueueFolderChoice(std::nullopt);
  EXPECT_EQ(runtime_.ChooseFolder(nullptr, u""), u"D:\\Games");
  EXPECT_EQ(runtime_.ChooseFolder(nullptr, u""), std::nullopt);  // cancelled
  EXPECT_EQ(runtime_.ChooseFolder(nullptr, u""), std::nullopt);  // nothing queued: cancelled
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
