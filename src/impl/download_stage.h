// The download stage of an install run: the component list, the stop query
// to a download-only installer of the same channel, the archives an earlier
// run left (reused when their MD5 matches), then each remaining archive
// downloaded with the segmented downloader, retried, watched by the stall
// rule and, when the downloader cannot get it, fetched once more over the
// fallback transport; every finished archive is checked against its MD5.
// Each archive is "<download folder>\<name>.7z" (ComponentArchivePath),
// where the install stage unpacks it; a component whose name is no plain
// file name (IsValidComponentName) fails without becoming a path.
//
// The stage reaches its job only through DownloadJob, so the job class
// (Install) stays the owner of its fields, control state and downloader.
// Install::DownloadStage builds a DownloadStage over itself and runs it.
//
// Threads: Run and everything it calls on the install thread; the
// downloader's result, progress and speed callbacks on its tasks; stop,
// pause and resume of the job from front-end threads, through the job's
// control state, which every wait of this stage honours: nothing is
// downloaded after a stop, and a paused job starts no download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/client_update_info.h"
#include "common/web_client/response.h"
#include "src/impl/download_attempts.h"
#include "src/impl/download_job.h"
#include "src/impl/download_progress.h"
#include "src/impl/inst_error_code.h"
#include "src/impl/speed_retry_strategy.h"
#include "teemo/options.h"

// The downloader's connection count for a machine with `hardware_threads`
// (0 when unknown): 1 to 100.
int32_t DownloadThreadCount(unsigned hardware_threads);

// True when url names http or https as its scheme (letter case aside): the
// only addresses a component is downloaded from.
bool IsWebAddress(std::string_view url);

// Sends IPC query 50001 to a download-only installer (Global namespace)
// and waits for its end, at most 5 s; the answer is not looked at. The
// query names the channel only when there is one.
void SendStopDownloadQuery(std::optional<uint64_t> channel_id);

class DownloadStage {
 public:
  static constexpr int kMaxAttempts = 15;
  static constexpr int32_t kFloorBytesPerSecond = 1024;
  static constexpr std::chrono::milliseconds kFloorWindow{30000};
  static constexpr int kSlowRuns = 2;

  struct Options {
    std::u16string download_folder;  // the configuration's download folder
    // The pause between two downloader runs of a component.
    std::chrono::milliseconds retry_pause{2000};
    // Downloader runs of a component before the fallback transport.
    int max_attempts = kMaxAttempts;
    // The speed floor of every transfer of a component, the downloader's
    // slices and the fallback's request: fewer than floor_bytes_per_second
    // over a whole floor_window is a stalled transfer.
    int32_t floor_bytes_per_second = kFloorBytesPerSecond;
    std::chrono::milliseconds floor_window = kFloorWindow;
    // Downloader runs given up under the floor before the fallback
    // transport gets its turn.
    int slow_runs = kSlowRuns;
    // The stall rule's second between pause and resume.
    SpeedBasedRetryStrategy::Sleeper stall_sleeper;
    SpeedBasedRetryStrategy::Shared* stall_shared = &SpeedBasedRetryStrategy::ProcessShared();
    ProgressThrottle* throttle = &ProgressThrottle::Process();
    unsigned hardware_threads = 0;  // 0: the machine's
    // Asks a download-only installer of the channel to stop (IPC query
    // 50001, waited for at most 5 s); the default is SendStopDownloadQuery.
    std::function<void(std::optional<uint64_t> channel_id)> stop_query;
    // The second transport; the default is web_client::winhttp::Get.
    std::function<web_client::Response(const std::string& url, const std::u16string& path,
                                       std::function<void(double)> progress)>
        fallback_get;
  };

  // Options from the run's configuration.
  static Options DefaultOptions();

  DownloadStage(DownloadJob& job, Options options);

  // The whole stage; stores its result as the run's exit code.
  InstErrorCode Run();
  InstErrorCode DownloadStageImpl();
  bool CheckComponentCache();
  InstErrorCode Download();
  // One component with the fallback: 0, 2 or 102.
  InstErrorCode DoDownload(const std::u16string& path, const data::Component& component);
  void OnComponentProgress(double percent, uint64_t size, int32_t type);
  void NotifyDownloadBegin();
  void NotifyDownloadComplete();

  // Components whose archive could not be had or did not match its MD5
  // (not the client's, which end the stage); the install stage finds no
  // archive for them.
  const std::vector<std::string>& failed_components() const { return failed_; }

 private:
  DownloadJob& job_;
  Options options_;
  std::vector<std::string> failed_;
  std::unique_ptr<ComponentDownload> MakeComponentDownload(const std::u16string& path,
                                                           const data::Component& component);
  // The next component's first run, started while the archive before it is
  // still being hashed; nothing when it is not to be downloaded.
  void StartEarly(const data::Component& component);

  // What the downloader handed over with the archive of the last
  // successful run: its MD5, computed while the bytes arrived (and maybe
  // still reading the last of them).
  std::shared_ptr<teemo::Md5InProgress> streamed_;
  // A component's download whose first run started early, and which
  // component it is; stopped at the stage's end when not taken up.
  std::unique_ptr<ComponentDownload> early_;
  const data::Component* early_for_ = nullptr;
};
