// The headless window tests' fixture: two small skins (a window and a box),
// a window class that records what reaches it, and a record type that
// counts its own destruction. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/png_for_tests.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/zip_for_tests.h"

namespace platform::ui::window_testing {

// Alpha sits in the top byte, then red, green and blue. With alpha at full, a pixel read from a
// snapshot can be compared with these values as they are.
constexpr Color kRed = 0xffff0000, kGreen = 0xff00ff00, kBlue = 0xff0000ff;

// A small opaque picture of one colour.
inline std::string Png(Color c) { return testing_png::Flat(0xff000000u | c); }

// The tests rely on these names, states and sizes. close_btn sits in the first row, 32 high like
// the caption, off_btn is disabled, and hidden_btn is hidden only through its row. ok_btn shows
// red, green or blue for normal, hot and pushed, so one pixel tells its state.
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

// Smaller than the main skin, so centring on an owner has a plain answer: an owner at 5,7 and 300
// x 200 puts the box at 5 + (300 - 200) / 2 = 55 and 7 + (200 - 100) / 2 = 57.
constexpr char kBoxSkin[] = R"(<Window size="200,100" caption="0,0,0,24">
  <Font id="0" name="微软雅黑" size="12"/>
  <HorizontalLayout bkcolor="#ffeeeeee">
    <Button name="confirm_btn" width="60" height="30" padding="10,40,0,0"/>
    <Button name="cancel_btn" width="60" height="30" padding="10,40,0,0"/>
  </HorizontalLayout>
</Window>)";

// Holds copies, not pointers to the control, so an entry still shows the moment of arrival after
// the control has changed or gone.
struct Seen {
  NotifyType type;
  std::string control;
  int timer_id;
  bool ticked;  // an option's state when its click arrived
  std::chrono::milliseconds at;
};

// A record posted to windows that counts its own destruction.
struct Record {
  // Atomic because a record can die on a posting thread, as when its post fails there. The count
  // is shared by the whole program, so SetUp zeroes it.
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
    // Logged before on_click runs, so the entry keeps the state from before the handler and exists
    // even if the handler closes the window.
    seen.push_back({n.type, n.sender->name(), n.timer_id, option && option->selected(), runtime_.Now()});
    if (n.type == NotifyType::kClick && on_click) on_click(n.sender->name());
  }
  bool HandleCustomMessage(Message& m) override {
    if (m.id != kMsgRecord) return false;
    // Get only lends the record. The pair is copied out before Take can move it, and a kMsgRecord
    // must carry a Record because r is used unchecked.
    const Record* r = m.payload.Get<Record>();
    records.emplace_back(r->thread, r->seq);
    // A record left in the payload is freed with its message; one taken here lives as long as the
    // window.
    if (take_records) kept.push_back(m.payload.Take<Record>());
    return true;
  }
  bool OnClose(int code) override {
    // Logged before the answer, so a refused close is recorded too.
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
    // Span is a view into zip_, not a copy, which is why the bytes are kept in a member beside the
    // archive.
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
    // ASSERT_TRUE needs a function that returns void, so a failed Create marks the test failed but
    // still returns the window.
    EXPECT_TRUE(w->Create({owner, u"title", position, archive_}, &error)) << error;
    return w;
  }
  static Point Centre(Window& w, const char* name) {
    // Brings the rects up to date before one is read. The name must exist in the skin, since the
    // control is used unchecked.
    w.UpdateLayout();
    const Rect& r = w.FindControl(name)->rect();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  // Declared before archive_ and so destroyed after it.
  std::string zip_;
  std::shared_ptr<const SkinArchive> archive_;
  HeadlessRuntime runtime_;
};

}  // namespace platform::ui::window_testing
