// The stages of an install job.
//
// Stage numbers leave the process (they are reported and handed to the front
// ends' peers): do not renumber existing values.
#pragma once

#include <cstdint>

// The stage of a job and of every notice it sends. 0 is the stage of a new
// job and is never sent.
enum class InstallStage : int32_t {
  None = 0,
  Start = 1,
  DownloadBegin = 2,
  Downloading = 3,
  DownloadComplete = 4,
  InstallBegin = 5,
  Installing = 6,
  InstallEnd = 7,
  Complete = 8,                    // finishing
  EnvironmentCheckPassed = 9,      // notices only
  EnvironmentCheckCancelled = 10,  // notices only
  EnvironmentCheckTimeout = 11,    // notices only
  EnvironmentCheckFailed = 12,     // notices only; the detail carries the message
  InstallerAlreadyRunning = 13,    // notice only, from the self-update hand-over
  HandedOverToUpdater = 14,        // notice only, from the self-update hand-over
  Error = 100,                     // finishing
  Cancelled = 101,                 // finishing
};

// Complete, Error and Cancelled: only they end a front end's finish wait.
constexpr bool IsFinishingStage(InstallStage stage) {
  return stage == InstallStage::Complete || stage == InstallStage::Error || stage == InstallStage::Cancelled;
}

// The name of a stage in log lines ("Start", "Downloading", ...; "None" for
// 0 and "Unknown" for a number not in the table).
const char* InstallStageName(InstallStage stage);
