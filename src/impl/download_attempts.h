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
#include <future>
#include <memory>
#include <string>

#include "common/records/client_update_info.h"
#include "src/impl/download_job.h"
#include "src/impl/speed_retry_strategy.h"
#include "teemo/options.h"
#include "teemo/streaming_md5.h"

// What the stage's options say of the runs.
struct AttemptRules {
  int max_attempts = 0;
  int slow_runs = 0;
  std::chrono::milliseconds retry_pause{0};
  SpeedBasedRetryStrategy::Sleeper stall_sleeper;
  SpeedBasedRetryStrategy::Shared* stall_shared = nullptr;
};

// The last run's result and, when it succeeded, the archive's MD5 as the
// downloader computes it while the bytes arrive: handed over when the
// transfer ends, while the hash may still be reading the last bytes.
struct Attempts {
  teemo::Result result = teemo::SUCCESSED;
  std::shared_ptr<teemo::Md5InProgress> md5;
};

// The runs of one component with the job's downloader, to `path`;
// `progress` gets the component's shown percent. The first run can start
// early, before the stage reaches the component (while the archive before
// it is still being hashed): until Run its progress is held back, and a
// first run that Run never takes up is stopped with the object.
class ComponentDownload {
 public:
  ComponentDownload(DownloadJob& job, AttemptRules rules, std::u16string path, data::Component component,
                    std::function<void(double percent)> progress);
  ~ComponentDownload();
  ComponentDownload(const ComponentDownload&) = delete;
  ComponentDownload& operator=(const ComponentDownload&) = delete;

  // Starts the first run now; false (nothing started) when the job is
  // paused or stopped, or the downloader is still busy.
  bool StartEarly();
  // The progress of a run started early is shown from now on.
  void Show();
  // The runs, the first one taken up when it started early.
  Attempts Run();

 private:
  struct Shared;
  std::shared_future<teemo::Result> StartRun();

  DownloadJob& job_;
  const AttemptRules rules_;
  const std::u16string path_;
  const data::Component component_;
  const std::function<void(double percent)> progress_;
  const std::shared_ptr<teemo::Teemo> downloader_;
  const std::shared_ptr<Shared> shared_;
  SpeedBasedRetryStrategy stall_rule_;
  std::shared_future<teemo::Result> early_;
};
