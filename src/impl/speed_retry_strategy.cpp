/*
 * Turns a downloader's speed ticks into pauses, resumes and restarts of a stalled run. Each tick
 * enters through operator(), which drops it while the job is paused and otherwise hands it to
 * StallStep under the shared lock. StallStep only updates the counters and names an action; the
 * downloader is touched, and the second slept, after the lock is released, so other downloaders'
 * ticks need not wait for it.
 */
#include "src/impl/speed_retry_strategy.h"

#include "common/log/logger.h"
#include "teemo/teemo.h"

StallStepResult StallStep(StallCounters& counters, int64_t speed) {
  StallStepResult result;
  // Only a second tick at 0 counts: the first one may be the end of a burst.
  if (speed != 0 || counters.previous_speed != 0) {
    counters.zero_ticks = 0;
    counters.previous_speed = speed;
    return result;
  }
  ++counters.zero_ticks;
  // Ticks 5, 10 and so on up to 30 each grant a point, six per full stall; the 31st, which acts,
  // grants none.
  result.grow_allowance = counters.zero_ticks % kAllowanceEvery == 0;
  if (counters.zero_ticks <= kStallTicks) {
    counters.previous_speed = speed;
    return result;
  }
  ++counters.resumes;
  if (counters.resumes > kStallResumes) {
    result.action = StallAction::kRestart;
    counters.resumes = 0;
  } else {
    result.action = StallAction::kResume;
    result.resumes = counters.resumes;
  }
  counters.zero_ticks = 0;
  // The speed is 0 on this path, so the very next tick at 0 counts as 1 and a following stall
  // comes after 31 ticks, not 32.
  counters.previous_speed = speed;
  return result;
}

void AddToAllowance(std::atomic<double>& allowance, double points) {
  double current = allowance.load();
  // A failed exchange reloads current, so the sum is built again on the newest value.
  while (!allowance.compare_exchange_weak(current, current + points)) {
  }
}

SpeedBasedRetryStrategy::Shared& SpeedBasedRetryStrategy::ProcessShared() {
  static Shared shared;
  return shared;
}

SpeedBasedRetryStrategy::SpeedBasedRetryStrategy(std::shared_ptr<teemo::Teemo> downloader, PausedQuery paused,
                                                 Sleeper sleeper, Shared& shared)
    : downloader_(std::move(downloader)), paused_(std::move(paused)), sleeper_(std::move(sleeper)), shared_(shared) {}

bool SpeedBasedRetryStrategy::operator()(int64_t speed, std::atomic<double>& allowance) {
  if (paused_ && paused_()) return false;
  StallStepResult step;
  {
    std::lock_guard lock(shared_.mutex);
    step = StallStep(shared_.counters, speed);
  }
  if (step.grow_allowance) AddToAllowance(allowance, 1.0);
  switch (step.action) {
    case StallAction::kNone:
      return false;
    case StallAction::kRestart:
      LogCallSite("restart teemo")();
      // The run ends with CANCELED; the restart flag makes it an attempt.
      if (downloader_) downloader_->stop();
      return true;
    case StallAction::kResume:
      LogCallSite("resume teemo {} times")(step.resumes);
      if (downloader_) downloader_->pause();
      if (sleeper_) sleeper_(std::chrono::seconds(1));
      // A user's pause that came during the second stands.
      if (downloader_ && !(paused_ && paused_())) downloader_->resume();
      return false;
  }
  return false;
}
