// The front end's hand-over: direct before Init and after Uninit, through the
// one worker in call order in between, draining at Uninit; and the debug dump.
// The hand-over state (first hand-over done) is process-wide and never reset,
// so each scenario runs in a fresh process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ios>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::Occurrences;

using nuvarel_report::Params;
using nuvarel_report::Reporter;

struct HandedOver {
  std::string event;
  Params params;
  int32_t priority;
  std::thread::id thread;
};

// Records every hand-over; the first one waits until the test opens the gate.
class Watch {
 public:
  Watch() {
    Reporter::GetInstance()->SetSinkForTesting([this](const std::string& e, const Params& p, int32_t priority) {
      std::unique_lock lock(mutex_);
      if (!first_seen_) {
        first_seen_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      seen_.push_back({e, p, priority, std::this_thread::get_id()});
      changed_.notify_all();
    });
  }
  ~Watch() { Reporter::GetInstance()->SetSinkForTesting(nullptr); }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (with a deadline) until the first hand-over is in progress.
  bool WaitFirstStarted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return first_seen_; });
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
  }
  std::vector<HandedOver> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_seen_ = false;
  bool open_ = false;
  std::vector<HandedOver> seen_;
};

std::vector<std::string> Names(const std::vector<HandedOver>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.event);
  return out;
}

class ReportQueue : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs body in a fresh process; the process fails on the first failed check.
void InFreshProcess(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        // Failures are printed on standard output; show them in the result.
        dup2(2, 1);
        body();
        std::fflush(stdout);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportQueue, DirectThenQueuedInOrderThenDirect) {
  InFreshProcess([&] {
    Watch watch;
    auto* reporter = Reporter::GetInstance();
    const auto me = std::this_thread::get_id();

    // Before Init: at once, on the caller's thread, priority 0.
    watch.Open();
    reporter->Report("before_init", {{"k", "v"}});
    auto seen = watch.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, me);
    EXPECT_EQ(seen[0].priority, 0);
    EXPECT_EQ(seen[0].params, (Params{{"k", "v"}}));
  });
  InFreshProcess([&] {
    Watch watch;
    auto* reporter = Reporter::GetInstance();
    const auto me = std::this_thread::get_id();
    reporter->StartQueue();

    // The first event is held in the hand-over; the next two wait in the queue.
    Params params = {{"n", "1"}};
    reporter->Report("e1", params);
    EXPECT_TRUE(watch.WaitFirstStarted());
    params["n"] = "2";
    reporter->Report("e2", params);
    params["n"] = "3";
    reporter->Report("e3", params);
    params["n"] = "changed after Report";
    params.clear();
    watch.Open();
    ASSERT_TRUE(watch.WaitCount(3));
    auto seen = watch.Seen();
    EXPECT_EQ(Names(seen), (std::vector<std::string>{"e1", "e2", "e3"}));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(seen[i].thread, me);
      EXPECT_EQ(seen[i].params, (Params{{"n", std::to_string(i + 1)}}));
    }

    // The worker has handed over an event: from now on, directly.
    reporter->Report("e4", {});
    seen = watch.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].thread, me);
    reporter->Uninit();
    reporter->Report("e5", {});
    EXPECT_EQ(watch.Seen().size(), 5u);
  });
}

TEST_F(ReportQueue, UninitHandsOverEveryQueuedEventBeforeReturning) {
  InFreshProcess([&] {
    Watch watch;
    auto* reporter = Reporter::GetInstance();
    reporter->StartQueue();
    reporter->Report("e1", {});
    EXPECT_TRUE(watch.WaitFirstStarted());
    reporter->Report("e2", {});
    reporter->Report("e3", {});
    // The held hand-over is let go while Uninit is already waiting for it.
    std::thread opener([&] { watch.Open(); });
    reporter->Uninit();
    EXPECT_EQ(Names(watch.Seen()), (std::vector<std::string>{"e1", "e2", "e3"}));
    opener.join();
    EXPECT_FALSE(reporter->started());
    // After Uninit: synchronously on the caller's thread.
    reporter->Report("late", {});
    auto seen = watch.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].thread, std::this_thread::get_id());
  });
}

TEST(ReportDump, TextOfTheEvent) {
  struct Case {
    std::string event;
    Params params;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"dt_pgin", {}, "[FarselReportLog][Event]dt_pgin, [Param]{}"},
      {"e", {{"b", "2"}, {"a", "x\"y"}}, "[FarselReportLog][Event]e, [Param]{\"a\":\"x\\\"y\",\"b\":\"2\"}"},
      // Non-ASCII stays raw UTF-8; an invalid byte shows as U+FFFD.
      {"e",
       {{"a", "\xC3\xA9"}, {"b", "x\xFFy"}},
       "[FarselReportLog][Event]e, [Param]{\"a\":\"\xC3\xA9\",\"b\":\"x\xEF\xBF\xBDy\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(nuvarel_report::DumpText(c.event, c.params), c.text);
}

std::string LogText(const char* name) {
  const auto log = platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\" +
                                            std::u16string(name, name + std::strlen(name)) + u".log");
  return log ? testing_support::ReadHostFile(*log) : std::string();
}

TEST_F(ReportQueue, DumpFollowsTheDeveloperSwitch) {
  struct Case {
    std::optional<uint64_t> switch_value;
    bool dumped;
  };
  for (const Case c : {Case{std::nullopt, false}, Case{0, false}, Case{2, false}, Case{1, true}}) {
    InFreshProcess([&] {
      testing_support::ScopedRoot root;
      MultiInst::GetInstance().Init(u"Nuvarel");
      if (c.switch_value) {
        ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Nuvarel", u"DEV_enable_farsel_debug",
                                        *c.switch_value));
      }
      Logger::GetInstance()->Start("dump_test", std::ios_base::app);
      Params sent;
      Reporter::GetInstance()->SetSinkForTesting([&](const std::string&, const Params& p, int32_t) { sent = p; });
      Reporter::GetInstance()->Report("dt_imp", {{"v", "x\xFFy"}});
      Logger::GetInstance()->Stop();
      // The SDK gets the bytes as they were.
      EXPECT_EQ(sent.at("v"), "x\xFFy");
      const std::string log = LogText("dump_test");
      const bool dumped =
          log.find("[WriteToLogImpl]: [FarselReportLog][Event]dt_imp, [Param]{\"v\":\"x\xEF\xBF\xBDy\"}\n") !=
          std::string::npos;
      EXPECT_EQ(dumped, c.dumped) << log;
      // The log names the event once with the switch on, never without it.
      EXPECT_EQ(Occurrences(log, "dt_imp"), c.dumped ? 1u : 0u) << log;
    });
  }
}

}  // namespace
