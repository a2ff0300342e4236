// The stall rule of a component download: it watches the downloader's speed
// ticks (one a second) and answers a run that has received nothing for a
// while, first by pausing and resuming it for a second, at the fourth stall
// by restarting it (the download stage counts a restart as an attempt).
//
// StallStep is the rule itself, a pure function of the tick sequence held in
// StallCounters: tested as a table without time passing. SpeedBasedRetryStrategy
// applies a step to a downloader: it grows the shown-progress allowance, pauses
// and resumes or stops the run, with the one-second sleep injected.
//
// The counters are shared by every component and attempt of the process
// (ProcessStallCounters); each tick comes from some downloader's speed task,
// so they are kept under a lock of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace teemo {
class Teemo;
}

// Ticks at 0 bytes per second before the rule acts, and the allowance grows
// by one point every kAllowanceEvery counted ticks.
inline constexpr int32_t kStallTicks = 30;
inline constexpr int32_t kAllowanceEvery = 5;
// Stalls answered by a pause and resume before the next one restarts the run.
inline constexpr int32_t kStallResumes = 3;

struct StallCounters {
  int32_t zero_ticks = 0;      // consecutive counted ticks at 0 bytes per second
  int32_t resumes = 0;         // stall resumes since the last restart
  int64_t previous_speed = 0;  // speed of the previous tick
};

enum class StallAction { kNone, kResume, kRestart };

struct StallStepResult {
  StallAction action = StallAction::kNone;
  bool grow_allowance = false;  // add one point to the shown-progress allowance
  int32_t resumes = 0;          // the resume count this step reached (kResume)
};

// One speed tick through the rule; updates counters.
StallStepResult StallStep(StallCounters& counters, int64_t speed);

// Adds `points` to an atomic double (a compare-and-exchange loop, since the
// progress task reads it while the speed task writes it).
void AddToAllowance(std::atomic<double>& allowance, double points);

class SpeedBasedRetryStrategy {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  using PausedQuery = std::function<bool()>;

  // The process-wide counters with their lock.
  struct Shared {
    std::mutex mutex;
    StallCounters counters;
  };
  static Shared& ProcessShared();

  // `paused` answers whether the job is paused by its user: such ticks are
  // neither counted nor acted on (a user's pause is no stall, and a resume
  // of the rule would undo it). `sleeper` waits the second between the
  // pause and the resume.
  SpeedBasedRetryStrategy(std::shared_ptr<teemo::Teemo> downloader, PausedQuery paused, Sleeper sleeper,
                          Shared& shared = ProcessShared());

  // One speed tick (on the downloader's speed task); true asks the caller
  // to restart the run, which has then been stopped.
  bool operator()(int64_t speed, std::atomic<double>& allowance);

 private:
  std::shared_ptr<teemo::Teemo> downloader_;
  PausedQuery paused_;
  Sleeper sleeper_;
  Shared& shared_;
};
