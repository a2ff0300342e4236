// The download stage's runs of the segmented downloader for one component:
// up to max_attempts runs, each watched by the stall rule, with the shown
// progress and the pause between runs. A run that the stall rule ended is a
// failed transfer (SLICE_DOWNLOAD_FAILED) when no attempt is left, never a
// cancel: only the job's stop cancels. A refused redirect (INVALID_URL) is
// not tried again; after slow_runs runs given up under the speed floor the
// fallback transport gets its turn.
//
// The callbacks stay stored in the job's downloader after the runs, so they
// hold the job, a shared record and the progress callback, never the
// downloader itself (no cycle).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/records/client_update_info.h"
#include "platform/files/unique_fd.h"
#include "src/impl/download_job.h"
#include "src/impl/speed_retry_strategy.h"
#include "teemo/options.h"

// What the stage's options say of the runs.
struct AttemptRules {
  int max_attempts = 0;
  int slow_runs = 0;
  std::chrono::milliseconds retry_pause{0};
  SpeedBasedRetryStrategy::Sleeper stall_sleeper;
  SpeedBasedRetryStrategy::Shared* stall_shared = nullptr;
};

// The last run's result and, when it succeeded, what the downloader handed
// over with the archive: the MD5 (upper-case hex) it computed while the
// bytes arrived and a copy of the descriptor it read them from.
struct Attempts {
  teemo::Result result = teemo::SUCCESSED;
  std::string md5;
  platform::UniqueFd fd;
};

// Downloads `component` to `path` with the job's downloader; `progress`
// gets the component's shown percent.
Attempts DownloadAttempts(DownloadJob& job, const AttemptRules& rules, const std::u16string& path,
                          const data::Component& component, std::function<void(double percent)> progress);
