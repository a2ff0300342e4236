#include "src/impl/download_attempts.h"

#include <algorithm>
#include <mutex>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "src/impl/download_progress.h"
#include "teemo/teemo.h"

// What the callbacks of one component's runs share with the install thread.
// The callbacks stay stored in the downloader after the runs, so they hold
// this record and the stage, never the downloader itself (no cycle).
struct ComponentDownload::Shared {
  std::atomic<int32_t> last_result{teemo::SUCCESSED};
  std::atomic<bool> restart{false};
  // Percentage points added to the shown progress during a stall.
  std::atomic<double> allowance{0.0};
  // The run gave up a transfer under the speed floor.
  std::atomic<bool> under_floor{false};
  // The stage has reached the component: its progress is shown.
  std::atomic<bool> shown{true};
  // The digest a successful run handed over.
  std::mutex mutex;
  std::shared_ptr<teemo::Md5InProgress> md5;
};

namespace {

// A result that hands over no archive.
Attempts Ended(teemo::Result result) {
  Attempts attempts;
  attempts.result = result;
  return attempts;
}

}  // namespace

ComponentDownload::ComponentDownload(DownloadJob& job, AttemptRules rules, std::u16string path,
                                     data::Component component, std::function<void(double percent)> progress)
    : job_(job),
      rules_(std::move(rules)),
      path_(std::move(path)),
      component_(std::move(component)),
      progress_(std::move(progress)),
      downloader_(job.EnsureDownloader()),
      shared_(std::make_shared<Shared>()),
      stall_rule_(
          downloader_, [&job] { return job.GetControlState() == ControlState::kPaused; }, rules_.stall_sleeper,
          *rules_.stall_shared) {}

ComponentDownload::~ComponentDownload() {
  if (!early_.valid()) return;
  // Started early and never taken up: the stage ended before it reached
  // the component. What the run saved stays for a later run to resume.
  downloader_->stop();
  early_.wait();
}

std::shared_future<teemo::Result> ComponentDownload::StartRun() {
  teemo::Teemo* const teemo = downloader_.get();
  DownloadJob* const owner = &job_;
  SpeedBasedRetryStrategy* const stall_rule = &stall_rule_;
  const std::shared_ptr<Shared> shared = shared_;
  // The list's MD5 names the content: an archive replaced under the same
  // address and size is downloaded afresh, not completed from the bytes
  // that a killed run saved of the one before.
  teemo->options().content_id = component_.md5;
  // The archive's MD5 as the downloader computes it while the bytes
  // arrive, so the stage need not read the finished archive back, with the
  // descriptor the bytes hashed were read from.
  teemo->options().md5_functor = [shared](std::shared_ptr<teemo::Md5InProgress> md5) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->md5 = std::move(md5);
  };
  // Why a transfer failed, as the downloader tells it: one line each.
  teemo->options().fault_functor = [shared](const teemo::Fault& fault) {
    if (fault.kind == teemo::Fault::kUnderSpeedFloor) shared->under_floor = true;
    LogCallSite("{}")(PeerText(fault.text));
  };
  shared->under_floor = false;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->md5.reset();
  }
  const std::function<void(double)> progress = progress_;
  return teemo->start(
      component_.url, base::WideToUtf8(path_), [shared](teemo::Result result) { shared->last_result = result; },
      [owner, shared, teemo, progress](int64_t total, int64_t downloaded) {
        // A run started early shows nothing until the stage reaches its
        // component (a pause is reported then).
        if (!shared->shown) return;
        const teemo::DownloadState state = teemo->state();
        if (state == teemo::DownloadState::Downloading) {
          progress(ShownPercent(total, downloaded, shared->allowance.load()));
        } else if (state == teemo::DownloadState::Paused && owner->PauseToReport().exchange(false)) {
          owner->ReportAppState("paused", 0, {}, {}, {});
        }
      },
      [owner, shared, stall_rule](int64_t speed) {
        owner->LastSpeed().exchange(speed);
        if ((*stall_rule)(speed, shared->allowance)) shared->restart = true;
      });
}

bool ComponentDownload::StartEarly() {
  if (early_.valid() || job_.GetControlState() != ControlState::kRunning) return false;
  if (downloader_->state() != teemo::DownloadState::Stopped) return false;
  shared_->shown = false;
  early_ = StartRun();
  // A stop that came between the check above and the start found no run
  // to stop: the run is stopped here (a stop after this line finds it).
  if (job_.GetControlState() == ControlState::kStopped) downloader_->stop();
  return true;
}

void ComponentDownload::Show() { shared_->shown = true; }

Attempts ComponentDownload::Run() {
  Show();
  int slow_runs = 0;
  for (int attempt = 1;; ++attempt) {
    std::shared_future<teemo::Result> run;
    if (early_.valid()) {
      run = std::move(early_);
      early_ = {};
    } else {
      // A paused job starts no run; a stopped one none at all.
      if (job_.GetControlState() == ControlState::kPaused) job_.WaitWhilePaused();
      if (job_.GetControlState() == ControlState::kStopped) return Ended(teemo::CANCELED);
      run = StartRun();
      // As in StartEarly: a stop that found no run to stop.
      if (job_.GetControlState() == ControlState::kStopped) downloader_->stop();
    }
    run.wait();
    const auto last = static_cast<teemo::Result>(shared_->last_result.load());
    LogCallSite("download {} times, result {}")(attempt, static_cast<int32_t>(last));

    if (last == teemo::SUCCESSED) {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      return {last, std::move(shared_->md5)};
    }
    // A user's stop wins over a restart of the stall rule at the same time.
    if (job_.GetControlState() == ControlState::kStopped) return Ended(teemo::CANCELED);
    if (last == teemo::CANCELED && !shared_->restart.load()) return Ended(last);
    // Without a known size the downloader cannot do better on a retry: the
    // fallback transport gets the file at once.
    if (last == teemo::NOT_CLEARLY_RESULT) return Ended(last);
    // The target disk refused the file: another run, or another transport,
    // would only fill it again.
    if (last == teemo::CREATE_TARGET_FILE_FAILED) return Ended(last);
    // A redirect the transfers may not follow leads there on every run.
    if (last == teemo::INVALID_URL) return Ended(last);
    // The stall rule stopped this run: the transfer failed, it was not
    // cancelled, so the fallback transport gets its turn after the last run.
    const bool stalled = last == teemo::CANCELED && shared_->restart.load();
    shared_->restart = false;
    downloader_->stop();
    // A server that keeps its transfers under the floor is not waited on for
    // the whole count of runs.
    const bool slow = shared_->under_floor.load() && ++slow_runs >= rules_.slow_runs;
    if (attempt >= rules_.max_attempts || slow) return Ended(stalled ? teemo::SLICE_DOWNLOAD_FAILED : last);
    if (job_.WaitForStop(rules_.retry_pause)) return Ended(teemo::CANCELED);
  }
}
