// The download stage's runs of the downloader for one component (retries,
// stall rule, shown progress) and its progress report.
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "src/impl/download_stage.h"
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

}  // namespace

teemo::Result DownloadStage::DownloadWithRetry(const std::u16string& path, const data::Component& component) {
  const std::shared_ptr<teemo::Teemo> downloader = job_.EnsureDownloader();
  teemo::Teemo* const teemo = downloader.get();
  const auto shared = std::make_shared<RunShared>();
  SpeedBasedRetryStrategy strategy(
      downloader, [this] { return job_.GetControlState() == ControlState::kPaused; }, options_.stall_sleeper,
      *options_.stall_shared);
  SpeedBasedRetryStrategy* const stall_rule = &strategy;
  const uint64_t size = component.size;
  const int32_t type = component.type;
  const std::string target = base::WideToUtf8(path);
  // The archive's MD5 as the downloader computes it while the bytes arrive,
  // so the stage need not read the finished archive back, with the
  // descriptor the bytes hashed were read from.
  streamed_md5_.clear();
  streamed_fd_.Reset();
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
    if (job_.GetControlState() == ControlState::kPaused) job_.WaitWhilePaused();
    if (job_.GetControlState() == ControlState::kStopped) return teemo::CANCELED;

    shared->under_floor = false;
    std::shared_future<teemo::Result> run = teemo->start(
        component.url, target, [shared](teemo::Result result) { shared->last_result = result; },
        [this, shared, teemo, size, type](int64_t total, int64_t downloaded) {
          const teemo::DownloadState state = teemo->state();
          if (state == teemo::DownloadState::Downloading) {
            OnComponentProgress(ShownPercent(total, downloaded, shared->allowance.load()), size, type);
          } else if (state == teemo::DownloadState::Paused && job_.PauseToReport().exchange(false)) {
            job_.ReportAppState("paused", 0, {}, {}, {});
          }
        },
        [this, shared, stall_rule](int64_t speed) {
          job_.LastSpeed().exchange(speed);
          if ((*stall_rule)(speed, shared->allowance)) shared->restart = true;
        });
    // A stop that came between the check above and the start found no run
    // to stop: the run is stopped here (a stop after this line finds it).
    if (job_.GetControlState() == ControlState::kStopped) teemo->stop();
    run.wait();
    const auto last = static_cast<teemo::Result>(shared->last_result.load());
    LogCallSite("download {} times, result {}")(attempt, static_cast<int32_t>(last));

    if (last == teemo::SUCCESSED) {
      streamed_md5_ = std::move(streamed->md5);
      streamed_fd_ = std::move(streamed->fd);
      return last;
    }
    streamed->md5.clear();
    streamed->fd.Reset();
    // A user's stop wins over a restart of the stall rule at the same time.
    if (job_.GetControlState() == ControlState::kStopped) return teemo::CANCELED;
    if (last == teemo::CANCELED && !shared->restart.load()) return last;
    // Without a known size the downloader cannot do better on a retry: the
    // fallback transport gets the file at once.
    if (last == teemo::NOT_CLEARLY_RESULT) return last;
    // The target disk refused the file: another run, or another transport,
    // would only fill it again.
    if (last == teemo::CREATE_TARGET_FILE_FAILED) return last;
    // A redirect the transfers may not follow leads there on every run.
    if (last == teemo::INVALID_URL) return last;
    // The stall rule stopped this run: the transfer failed, it was not
    // cancelled, so the fallback transport gets its turn after the last run.
    const bool stalled = last == teemo::CANCELED && shared->restart.load();
    shared->restart = false;
    teemo->stop();
    // A server that keeps its transfers under the floor is not waited on for
    // the whole count of runs.
    const bool slow = shared->under_floor.load() && ++slow_runs >= options_.slow_runs;
    if (attempt >= options_.max_attempts || slow) return stalled ? teemo::SLICE_DOWNLOAD_FAILED : last;
    if (job_.WaitForStop(options_.retry_pause)) return teemo::CANCELED;
  }
}

void DownloadStage::OnComponentProgress(double percent, uint64_t size, int32_t type) {
  job_.SetStage(InstallStage::Downloading);
  if (!options_.throttle->Pass()) return;
  const uint64_t total = job_.TotalBytes();
  const uint64_t finished = job_.FinishedBytes().load();
  const double overall = OverallFraction(percent, size, finished, total);
  const double share = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  const auto done = static_cast<uint64_t>(share / 100 * static_cast<double>(size) + static_cast<double>(finished));
  job_.ReportAppState("active", static_cast<float>(overall), std::to_string(done), std::to_string(total),
                      std::to_string(job_.LastSpeed().load()));
  InstallNotice notice(InstallStage::Downloading);
  notice.component_type = type;
  notice.percent = overall * 100;
  job_.PostNotice(notice);
}
