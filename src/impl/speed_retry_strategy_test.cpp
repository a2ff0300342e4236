// The download stage's rules as tables, without time passing: the stall
// rule over tick sequences, the shown and overall progress, the 500 ms
// report limit and the connection count.
#include "src/impl/speed_retry_strategy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "src/impl/download_stage.h"
#include "teemo/teemo.h"

namespace {

struct Tick {
  int index;  // 1-based tick number
  StallAction action;
};

// Runs `speeds` through the rule; the ticks that acted, and the allowance.
std::vector<Tick> Actions(StallCounters& counters, const std::vector<int64_t>& speeds, double* allowance) {
  std::vector<Tick> out;
  for (size_t i = 0; i < speeds.size(); ++i) {
    const StallStepResult step = StallStep(counters, speeds[i]);
    if (step.grow_allowance) *allowance += 1;
    if (step.action != StallAction::kNone) out.push_back({static_cast<int>(i + 1), step.action});
  }
  return out;
}

std::vector<int64_t> Zeros(size_t n) { return std::vector<int64_t>(n, 0); }

// Each row feeds its ticks to fresh counters. Their previous speed is 0, so the first tick at 0
// already counts: the first stall falls on tick 31 and the next ones on 62, 93 and 124.
TEST(StallRule, TickTable) {
  struct Case {
    const char* name;
    std::vector<int64_t> speeds;
    std::vector<std::pair<int, StallAction>> actions;
    double allowance;
  };
  std::vector<int64_t> after_data = {500};
  after_data.insert(after_data.end(), 31, 0);
  // Twenty zeros give 4 points, then the tick of 1 clears the count. Of the 30 zeros after it the
  // first is skipped, and the 29 counted ones give 5 more points but stay short of the 31 an
  // action needs.
  std::vector<int64_t> broken = Zeros(20);
  broken.push_back(1);
  broken.insert(broken.end(), 30, 0);
  const Case cases[] = {
      {"30 ticks at 0: the allowance reaches 6, nothing else", Zeros(30), {}, 6},
      {"first action at the 31st counted tick", Zeros(31), {{31, StallAction::kResume}}, 6},
      // After data the first tick at 0 is not counted (the previous speed
      // was not 0): the 31st counted tick is the 32nd at 0.
      {"the first zero after data is not counted", after_data, {}, 6},
      {"a tick with data starts the count again", broken, {}, 4 + 5},
      {"three resumes, the fourth stall restarts",
       Zeros(31 * 4),
       {{31, StallAction::kResume},
        {62, StallAction::kResume},
        {93, StallAction::kResume},
        {124, StallAction::kRestart}},
       6 * 4},
      {"after a restart the resumes count from 0 again",
       Zeros(31 * 5),
       {{31, StallAction::kResume},
        {62, StallAction::kResume},
        {93, StallAction::kResume},
        {124, StallAction::kRestart},
        {155, StallAction::kResume}},
       6 * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallCounters counters;
    double allowance = 0;
    const auto got = Actions(counters, c.speeds, &allowance);
    ASSERT_EQ(got.size(), c.actions.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, c.actions[i].first);
      EXPECT_EQ(got[i].action, c.actions[i].second);
    }
    EXPECT_EQ(allowance, c.allowance);
  }
}

// Stalls at ticks 31, 62 and 93 report 1, 2 and 3; one more would restart and set the count back
// to 0.
TEST(StallRule, ResumeCountsOfTheLogLine) {
  StallCounters counters;
  std::vector<int32_t> resumes;
  for (int i = 0; i < 31 * 3; ++i) {
    const auto step = StallStep(counters, 0);
    if (step.action == StallAction::kResume) resumes.push_back(step.resumes);
  }
  EXPECT_EQ(resumes, (std::vector<int32_t>{1, 2, 3}));
}

// Applied to a downloader (here without a run, so its pause, resume and
// stop do nothing): the sleeper holds the second between pause and resume,
// the allowance grows, and ticks while the job is paused are not counted.
TEST(SpeedBasedRetryStrategy, AppliesTheRuleUnlessTheJobIsPaused) {
  auto teemo = std::make_shared<teemo::Teemo>();
  // Counters of the test's own, so that ticks counted elsewhere in the process cannot shift the
  // numbers below.
  SpeedBasedRetryStrategy::Shared shared;
  bool paused = false;
  std::vector<std::chrono::milliseconds> sleeps;
  SpeedBasedRetryStrategy rule(
      teemo, [&] { return paused; }, [&](std::chrono::milliseconds d) { sleeps.push_back(d); }, shared);
  std::atomic<double> allowance{0};

  for (int i = 0; i < 20; ++i) EXPECT_FALSE(rule(0, allowance));
  paused = true;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(rule(0, allowance));
  EXPECT_EQ(shared.counters.zero_ticks, 20) << "a paused job's ticks are not counted";
  EXPECT_TRUE(sleeps.empty());
  paused = false;
  // The count goes on from 20, so the eleventh tick is the 31st counted one, which resumes and
  // sleeps once. Four points came before the pause and two here, at 25 and 30, which makes 6.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(rule(0, allowance));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(allowance.load(), 6.0);
  // These 92 ticks bring the total to 123, with resumes at 62 and 93; the tick after them is the
  // 124th and restarts. A restart does not sleep, so the sleeps end at three.
  for (int i = 0; i < 31 * 3 - 1; ++i) EXPECT_FALSE(rule(0, allowance));
  EXPECT_TRUE(rule(0, allowance)) << "the fourth stall asks for a restart";
  EXPECT_EQ(sleeps.size(), 3u);
}

// The allowance counts only while the sum stays within 98: 92 plus 6 is shown as 98, but 93 plus 6
// would be 99, so the plain 93 is expected. With a total of -1 the allowance alone is shown, and
// downloaded amounts below 0 or above the total give 0 and 100.
TEST(DownloadProgress, ShownPercentNeverAbove98BecauseOfTheAllowance) {
  struct Case {
    int64_t total, downloaded;
    double allowance, shown;
  } cases[] = {
      {1000, 500, 0, 50}, {1000, 500, 6, 56},   {1000, 920, 6, 98},   {1000, 930, 6, 93},
      {1000, 990, 2, 99}, {1000, 1000, 0, 100}, {-1, 500, 0, 0},      {-1, 500, 3, 3},
      {0, 0, 0, 0},       {1000, -5, 0, 0},     {1000, 5000, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.downloaded) + " +" + std::to_string(c.allowance));
    EXPECT_DOUBLE_EQ(ShownPercent(c.total, c.downloaded, c.allowance), c.shown);
  }
}

// The expected share is the finished size plus this item's part, over the total: 100 plus 50
// percent of 100, out of 400, is 0.375. A NaN or negative percent counts as 0 and 250 as 100; a
// total of 0 gives 0, and a sum above the total gives 1.
TEST(DownloadProgress, OverallShareNeverDividesByZeroNorLeavesZeroToOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double percent;
    uint64_t size, finished, total;
    double share;
  } cases[] = {
      {50, 100, 100, 400, 0.375}, {100, 100, 300, 400, 1},    {0, 100, 0, 400, 0},      {50, 100, 0, 0, 0},
      {-20, 100, 0, 400, 0},      {nan, 100, 100, 400, 0.25}, {250, 100, 0, 400, 0.25}, {100, 500, 400, 400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + " of " + std::to_string(c.size) + " + " + std::to_string(c.finished) +
                 " / " + std::to_string(c.total));
    EXPECT_DOUBLE_EQ(OverallFraction(c.percent, c.size, c.finished, c.total), c.share);
  }
}

TEST(DownloadProgress, OneReportEvery500MsAndNeverTheFirst) {
  int64_t now = 1'000'000'000;
  ProgressThrottle throttle([&] { return now; });
  EXPECT_FALSE(throttle.Pass()) << "the first call starts the clock";
  // One unit short of the interval is refused and the next unit passes, so the limit is inclusive
  // and a refused call does not start the wait again.
  now += ProgressThrottle::kInterval - 1;
  EXPECT_FALSE(throttle.Pass());
  now += 1;
  EXPECT_TRUE(throttle.Pass());
  EXPECT_FALSE(throttle.Pass()) << "counted from the last report";
  now += ProgressThrottle::kInterval * 3;
  EXPECT_TRUE(throttle.Pass());
}

// Counts from 1 to 100 are kept as they are; 0 is raised to 1, and 101 and 256 are lowered to 100.
TEST(DownloadThreads, OneToOneHundredConnections) {
  const std::pair<unsigned, int32_t> cases[] = {{0, 1}, {1, 1}, {8, 8}, {100, 100}, {101, 100}, {256, 100}};
  for (const auto& [threads, connections] : cases) EXPECT_EQ(DownloadThreadCount(threads), connections) << threads;
}

}  // namespace
