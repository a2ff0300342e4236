// What the download stage needs of the install job it runs for: the
// component list and its counts, the job's downloader, its control state
// (stop, pause) and its reports. Install implements it; the stage's tests
// give a job of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/client_update_info.h"
#include "src/impl/install_notice.h"
#include "src/impl/job_base.h"
#include "src/impl/job_stage.h"

namespace teemo {
class Teemo;
}

// What the download stage needs of its job.
class DownloadJob {
 public:
  virtual ~DownloadJob() = default;

  // Fills the component list and the total bytes; false without a list.
  virtual bool RequestComponentInfo() = 0;
  virtual const std::vector<data::Component>& Components() const = 0;
  virtual uint64_t TotalBytes() const = 0;
  // Bytes of the components done; never reset by the stage.
  virtual std::atomic<uint64_t>& FinishedBytes() = 0;
  virtual std::atomic<int64_t>& LastSpeed() = 0;
  virtual std::atomic<bool>& PauseToReport() = 0;
  virtual std::atomic<int64_t>& DownloadStartTimeNs() = 0;
  virtual std::atomic<int64_t>& ComponentDownloadStartTimeNs() = 0;
  // The job's downloader, made on the first call.
  virtual std::shared_ptr<teemo::Teemo> EnsureDownloader() = 0;

  virtual ControlState GetControlState() = 0;
  // Blocks while paused; the state that ended the wait.
  virtual ControlState WaitWhilePaused() = 0;
  // Waits up to `duration`; true (at once) when the job is or becomes stopped.
  virtual bool WaitForStop(std::chrono::steady_clock::duration duration) = 0;

  virtual void SetStage(InstallStage stage) = 0;
  virtual void ReportAppState(const std::string& status, float percent, const std::string& completed,
                              const std::string& total, const std::string& speed) = 0;
  virtual void PostNotice(const InstallNotice& notice) = 0;
  virtual void NotifyError(int32_t code, std::string_view caller) = 0;
  virtual void NotifyCancel() = 0;
  virtual void DeleteProductKeys() = 0;
  // The configuration's current-component text.
  virtual void SetCurrentComponent(std::string name) = 0;
};
