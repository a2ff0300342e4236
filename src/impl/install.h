// Install: the job of a run in which the engine is not yet installed.
//
// Besides the job base it holds the download totals, the OEM table (opened
// at construction) with the component list taken from it, and the
// downloader, created by the download stage for its first download. Stop,
// Pause and Resume set the control state and reach the downloader's run.
//
// libcurl is started and ended once for the program by the web client's
// own start-up (common/web_client/curl.h), never by a job: a job may be
// destroyed while other threads still make transfers.
//
// Threads: Main and the stages on the install thread; Stop, Pause and
// Resume on front-end threads (Stop blocks until the downloader's run has
// ended); the last speed is written by the downloader's speed task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>

#include "common/records/client_update_info.h"
#include "common/sqlite/oem_table.h"
#include "src/impl/job_base.h"
#include "src/web_api/request_control.h"
#include "teemo/teemo.h"

class Install : public InstallImpl {
 public:
  // How long a handed-over run waits for the newer installer's hand-shake.
  static constexpr std::chrono::milliseconds kChildReadyWait{5000};
  // How long a silent run, whose newer installer announces nothing, waits
  // to see that it does not end at once with a failure.
  static constexpr std::chrono::milliseconds kSilentChildWait{1000};
  // How long a run waits for another install to give up the installing flag.
  static constexpr std::chrono::milliseconds kInstallingFlagWait{10000};
  // How long a run waits for a setup program that an earlier run left
  // running (running_setup.h): long enough for an engine's setup to finish.
  static constexpr std::chrono::milliseconds kEarlierSetupWait{std::chrono::minutes(5)};

  // The waits are the constants above but in tests.
  explicit Install(std::weak_ptr<IInstallNotify> notify, std::chrono::milliseconds child_ready_wait = kChildReadyWait,
                   std::chrono::milliseconds installing_flag_wait = kInstallingFlagWait,
                   std::chrono::milliseconds earlier_setup_wait = kEarlierSetupWait,
                   std::chrono::milliseconds silent_child_wait = kSilentChildWait);
  ~Install() override;

  InstErrorCode Main() override;
  // Control state stopped (waking every waiter), then the downloader's run,
  // when there is one, is stopped and waited for.
  void Stop() override;
  // Control state paused; a downloading run is paused and the pause is
  // left for the download stage to report.
  void Pause() override;
  // Control state running (waking every waiter); a paused run resumes.
  void Resume() override;
  std::string_view Name() const override { return "Install"; }

  // The self-update hand-over (install_run.cpp): no value when this run
  // goes on, else the run's result: 106 once the newer installer runs (it
  // announced itself, or it has not ended with a failure within the wait),
  // 102 for a stop before that, 101 when the single-instance lock could not
  // be had back after a failed start.
  std::optional<InstErrorCode> HandleSelfUpdate();
  // The wait for a setup program that an earlier run left running
  // (install_run.cpp): no value when none runs (any more), else the run's
  // result: 102 for a stop during the wait, 101 when the program still runs
  // at the bound, as for another install that holds the installing flag.
  std::optional<InstErrorCode> WaitForEarlierSetup();
  // How a run ends when another install keeps it out (the installing flag
  // held, or an earlier run's setup program still running): the error
  // event with `detail`, the stored result, the notice and 101.
  InstErrorCode EndAsAnotherInstallRuns(int detail, const char* message);
  // The install stage (install_stage.cpp): unpacks and sets up every
  // component and completes the engine's registry values; 0 on success.
  InstErrorCode InstallStageImpl();

  // The component list: from the OEM cache (runs started by the SDK) or the
  // web API.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  // Makes the job's component list available once per job: in the download
  // stage from GetClientUpdateInfo, in an install-only run from the OEM
  // cache. Sets the main version and the experiment id of the run, keeps
  // the components the install needs, sorted by type, and their total
  // size. False when no list could be had.
  bool RequestComponentInfo();

  // The download stage over this job (download_stage.h): the component
  // list, the archives reused or downloaded and checked. Stores its result
  // as the run's exit code and sends its own error or cancel notice.
  InstErrorCode DownloadStage();

  uint64_t total_bytes() const { return total_bytes_.load(); }
  bool from_oem_cache() const { return from_oem_cache_.load(); }
  const std::vector<data::Component>& components() const { return components_; }

 protected:
  // How long a run waits for another install to give up the installing
  // flag, and for a child installer's hand-shake.
  std::chrono::milliseconds installing_flag_wait_;
  std::chrono::milliseconds child_ready_wait_;
  std::chrono::milliseconds earlier_setup_wait_;
  std::chrono::milliseconds silent_child_wait_;

  // The downloader, made on the first call (install thread). A Stop that
  // comes before a run is started finds none to stop: the download stage
  // checks the control state after each start.
  std::shared_ptr<teemo::Teemo> EnsureDownloader();
  // The downloader when there is one (any thread).
  std::shared_ptr<teemo::Teemo> downloader();
  // Stop checks and the stop-interruptible sleeper for the job's requests.
  web_api::RequestControl MakeRequestControl();

  std::atomic<uint64_t> total_bytes_{0};
  std::atomic<uint64_t> finished_bytes_{0};
  std::atomic<bool> from_oem_cache_{false};
  // Set by Pause when it paused a running download; the download stage
  // clears it once it has sent the "paused" app state.
  std::atomic<bool> pause_to_report_{false};
  oem::OemTable oem_table_;
  // Latest download speed in bytes per second (downloader's speed task).
  std::atomic<int64_t> last_speed_{0};

 private:
  // The download stage's view of the job (install_download_stage.cpp).
  friend class InstallDownloadJob;

  // After a start that failed, or a newer installer that ended with a
  // failure: takes the single-instance lock back and goes on (no value),
  // or ends with 101 when another installer has it. Its lines are logged
  // under the caller's name.
  std::optional<InstErrorCode> ContinueAfterFailedHandOver(
      std::source_location where = std::source_location::current());

  std::mutex downloader_mutex_;
  std::shared_ptr<teemo::Teemo> downloader_;  // guarded by downloader_mutex_
};
