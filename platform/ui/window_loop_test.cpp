// Windows on the headless runtime: close codes, modal loops, quits and
// records posted from other threads.
#include <thread>

#include "platform/ui/window_fixture_for_tests.h"

namespace platform::ui {
namespace {

using namespace window_testing;

// Each case closes a fresh box in a different way and checks that ShowModal returns that way's
// code.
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
    // ShowModal blocks until the loop ends, so the close has to be queued beforehand; it runs from
    // inside the loop once nothing else is waiting.
    runtime_.WhenIdle([&] {
      EXPECT_TRUE(box->IsVisible());
      c.close(*box);
    });
    EXPECT_EQ(box->ShowModal(), c.result);
    steps.push_back("returned");
    EXPECT_FALSE(box->IsAlive());
    EXPECT_FALSE(box->Handle().IsAlive());
    EXPECT_TRUE(box->final_message);
    // Only the two button cases pass through on_click. The others leave steps with "returned"
    // alone.
    if (c.result == 1 || c.result == 2) {
      EXPECT_EQ(steps, (std::vector<std::string>{"handler done", "returned"}));
    }
  }
}

// Close posts its request while OnCloseRequest asks OnClose at once, so the later call is logged
// first. Both are refused until keep_on_close is cleared.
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

// Two loops are nested here: main's ShowModal delivers the click, and its handler runs the box's
// ShowModal, which must serve main's messages until the box closes.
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
    // Both idle callbacks are queued before the box's loop starts. The first posts the records,
    // and the second runs only when the loop is idle again, with those records already handled.
    runtime_.WhenIdle([&] {
      EXPECT_FALSE(main->IsEnabled());
      EXPECT_FALSE(runtime_.State(*main).enabled);
      // The refused click must leave no entry in main->seen, because the timer count below
      // subtracts exactly one click.
      EXPECT_FALSE(runtime_.Click(*main, "ok_btn"));  // the owner takes no input
      // Another thread posts to the owner; the box's loop handles it.
      std::thread([h = main->Handle()] {
        // The thread works through a copied handle, not the window. It is joined inside the
        // callback, so all three posts are queued before the loop goes on.
        for (int i = 0; i < 3; ++i) {
          auto r = std::make_unique<Record>();
          r->seq = i;
          h.Post(kMsgRecord, std::move(r));
        }
      }).join();
    });
    runtime_.WhenIdle([&] {
      during.push_back("records " + std::to_string(main->records.size()));
      // The timer repeats every 1000 ms, so 2500 ms covers the firings at 1000 and 2000 but not
      // 3000. main->seen then holds one click and two timers, and 3 - 1 gives "timers 2".
      runtime_.Advance(std::chrono::milliseconds(2500));
      during.push_back("timers " + std::to_string(main->seen.size() - 1));  // less the click
      runtime_.Click(*box, "cancel_btn");
    });
    box_result = box->ShowModal();
    during.push_back("box closed, owner enabled " + std::to_string(main->IsEnabled()));
    // Called inside the click handler, this ends the outer loop after the handler returns, which
    // gives main's result of 5.
    main->Close(5);
  };
  runtime_.WhenIdle([&] { runtime_.Click(*main, "ok_btn"); });
  EXPECT_EQ(main->ShowModal(), 5);
  EXPECT_EQ(box_result, 2);
  EXPECT_EQ(during, (std::vector<std::string>{"records 3", "timers 2", "box closed, owner enabled 1"}));
  EXPECT_EQ(Record::freed, 3);  // each record freed after its handler
}

// One quit, posted while the box's loop runs inside main's, ends both with 0 although neither
// window was closed. Main must also be enabled again.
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

// The queue becomes record, record, unhandled id, close, record. RunPending counts the first four;
// the fifth is dropped with the window and is not counted.
TEST_F(WindowTest, APostToAWindowThatIsGoneFailsAndFreesItsRecord) {
  auto w = Make("main.xml");
  const WindowHandle handle = w->Handle();
  ASSERT_TRUE(handle.Post(kMsgRecord, std::make_unique<Record>()));
  ASSERT_TRUE(handle.Post(kMsgRecord, std::make_unique<Record>()));
  ASSERT_TRUE(handle.Post(kMessageUser + 99, std::make_unique<Record>()));  // nobody handles this id
  // The close is only queued here, so the window is still alive and the next post succeeds.
  w->Close(1);
  ASSERT_TRUE(handle.Post(kMsgRecord, std::make_unique<Record>()));  // behind the close
  EXPECT_EQ(Record::freed, 0);
  // Two records, the unhandled one, the close; the last record went with the window.
  EXPECT_EQ(runtime_.RunPending(), 4);
  EXPECT_EQ(w->records.size(), 2u);
  EXPECT_FALSE(w->IsAlive());
  // Two handled records, one that was refused and one dropped behind the close make 4. The failed
  // post below brings it to 5.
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
  // The window in w still owns the record through kept, so nothing has been freed.
  EXPECT_EQ(Record::freed, 0);
  Payload wrong(std::make_unique<int>(1));
  EXPECT_EQ(wrong.Get<Record>(), nullptr);  // a payload hands out only its own type
}

TEST_F(WindowTest, PostsFromEightThreadsArriveInTheirOrder) {
  auto w = Make("main.xml");
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The handle and t are captured by value, since t changes as the loop goes on.
    threads.emplace_back([h = w->Handle(), t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = std::make_unique<Record>();
        r->thread = t;
        r->seq = i;
        EXPECT_TRUE(h.Post(kMsgRecord, std::move(r)));
      }
    });
  }
  // The window thread drains the queue while the eight threads are still posting, until 8 x 500 =
  // 4000 records have come in.
  runtime_.RunUntil([&] { return w->records.size() == kThreads * kEach; });
  for (auto& t : threads) t.join();
  // Holds the seq expected next from each thread. Threads may interleave freely, so (0,0), (3,0),
  // (0,1) passes, but (0,1) ahead of (0,0) fails.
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
    // No loop runs in this scope, so the three records are still queued when w is destroyed.
    for (int i = 0; i < 3; ++i) w->Handle().Post(kMsgRecord, std::make_unique<Record>());
  }
  EXPECT_EQ(Record::freed, 3);
  // Zero shows that the messages left the queue with their window instead of waiting for a target
  // that is gone.
  EXPECT_EQ(runtime_.RunPending(), 0);
}

}  // namespace
}  // namespace platform::ui
