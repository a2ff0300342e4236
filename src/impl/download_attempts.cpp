#include "src/impl/download_attempts.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "src/impl/download_progress.h"
#include "teemo/teemo.h"

namespace {

// What the callbacks of one component's runs share with the install thread.
// The callbacks stay stored in the downloader after the runs, so they hold
// this record and the stage, never the downloader itself (no cycle).
struct RunShared {
  std::atomic<int32_t> last_result{teemo::SUCCESSED};
  std::atomic<bool> restart{false};
  // Percentage points added to the shown progress during a stall.
  std::atomic<double> allowance{0.0};
  // The run gave up a transfer under the speed floor.
  std::atomic<bool> under_floor{false};
};

// The downloader's digest of a run's archive and a copy of the descriptor
// it was read from.
struct Streamed {
  std::string md5;
  platform::UniqueFd fd;
};

// A result that hands over no archive.
Attempts Ended(teemo::Result result) {
  Attempts attempts;
  attempts.result = result;
  return attempts;
}

}  // namespace

Attempts DownloadAttempts(DownloadJob& job, const AttemptRules& rules, const std::u16string& path,
                          const data::Component& component, std::function<void(double percent)> progress) {
  DownloadJob* const owner = &job;
  const std::shared_ptr<teemo::Teemo> downloader = job.EnsureDownloader();
  teemo::Teemo* const teemo = downloader.get();
  const auto shared = std::make_shared<RunShared>();
  SpeedBasedRetryStrategy strategy(
      downloader, [&job] { return job.GetControlState() == ControlState::kPaused; }, rules.stall_sleeper,
      *rules.stall_shared);
  SpeedBasedRetryStrategy* const stall_rule = &strategy;
  const std::string target = base::WideToUtf8(path);
  // The archive's MD5 as the downloader computes it while the bytes arrive,
  // so the stage need not read the finished archive back, with the
  // descriptor the bytes hashed were read from.
  // The list's MD5 names the content: an archive replaced under the same
  // address and size is downloaded afresh, not completed from the bytes
  // that a killed run saved of the one before.
  teemo->options().content_id = component.md5;
  const auto streamed = std::make_shared<Streamed>();
  teemo->options().md5_functor = [streamed](const std::string& md5, int fd) {
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    streamed->md5 = std::move(upper);
    // The downloader closes its own once the call returns.
    streamed->fd = platform::UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  };

  // Why a transfer failed, as the downloader tells it: one line each.
  teemo->options().fault_functor = [shared](const teemo::Fault& fault) {
    if (fault.kind == teemo::Fault::kUnderSpeedFloor) shared->under_floor = true;
    LogCallSite("{}")(PeerText(fault.text));
  };
  int slow_runs = 0;
  for (int attempt = 1;; ++attempt) {
    // A paused job starts no run; a stopped one none at all.
    if (job.GetControlState() == ControlState::kPaused) job.WaitWhilePaused();
    if (job.GetControlState() == ControlState::kStopped) return Ended(teemo::CANCELED);

    shared->under_floor = false;
    std::shared_future<teemo::Result> run = teemo->start(
        component.url, target, [shared](teemo::Result result) { shared->last_result = result; },
        [owner, shared, teemo, progress](int64_t total, int64_t downloaded) {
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
    // A stop that came between the check above and the start found no run
    // to stop: the run is stopped here (a stop after this line finds it).
    if (job.GetControlState() == ControlState::kStopped) teemo->stop();
    run.wait();
    const auto last = static_cast<teemo::Result>(shared->last_result.load());
    LogCallSite("download {} times, result {}")(attempt, static_cast<int32_t>(last));

    if (last == teemo::SUCCESSED) {
      return {last, std::move(streamed->md5), std::move(streamed->fd)};
    }
    streamed->md5.clear();
    streamed->fd.Reset();
    // A user's stop wins over a restart of the stall rule at the same time.
    if (job.GetControlState() == ControlState::kStopped) return Ended(teemo::CANCELED);
    if (last == teemo::CANCELED && !shared->restart.load()) return Ended(last);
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
    const bool stalled = last == teemo::CANCELED && shared->restart.load();
    shared->restart = false;
    teemo->stop();
    // A server that keeps its transfers under the floor is not waited on for
    // the whole count of runs.
    const bool slow = shared->under_floor.load() && ++slow_runs >= rules.slow_runs;
    if (attempt >= rules.max_attempts || slow) return Ended(stalled ? teemo::SLICE_DOWNLOAD_FAILED : last);
    if (job.WaitForStop(rules.retry_pause)) return Ended(teemo::CANCELED);
  }
}
