// Install::DownloadStage: the download stage (download_stage.h) run over the
// install job, which it reaches through InstallDownloadJob.
#include "src/global_config.h"
#include "src/impl/download_stage.h"
#include "src/impl/install.h"

// Holds nothing but the reference to the job, so a Stop or Pause made on another thread shows up
// in the stage's next call.
class InstallDownloadJob final : public DownloadJob {
 public:
  explicit InstallDownloadJob(Install& job) : job_(job) {}

  // Unless the list is filled already, this succeeds only at DownloadBegin, or at InstallBegin for
  // an SDK run, so SetStage has to come first.
  bool RequestComponentInfo() override { return job_.RequestComponentInfo(); }
  const std::vector<data::Component>& Components() const override { return job_.components(); }
  uint64_t TotalBytes() const override { return job_.total_bytes(); }
  // The counters are handed out by reference: the stage writes straight into the job's atomics,
  // and there is no copy to bring back at the end.
  std::atomic<uint64_t>& FinishedBytes() override { return job_.finished_bytes_; }
  std::atomic<int64_t>& LastSpeed() override { return job_.last_speed_; }
  std::atomic<bool>& PauseToReport() override { return job_.pause_to_report_; }
  std::atomic<int64_t>& DownloadStartTimeNs() override { return job_.download_start_time_ns_; }
  std::atomic<int64_t>& ComponentDownloadStartTimeNs() override { return job_.component_download_start_time_ns_; }
  std::shared_ptr<teemo::Teemo> EnsureDownloader() override { return job_.EnsureDownloader(); }

  ControlState GetControlState() override { return job_.control_state(); }
  ControlState WaitWhilePaused() override { return job_.WaitWhilePaused(); }
  // Returns true as soon as the job is stopped and false when the duration runs out. A pause does
  // not end the wait.
  bool WaitForStop(std::chrono::steady_clock::duration duration) override { return job_.WaitForStop(duration); }

  void SetStage(InstallStage stage) override { job_.SetStage(stage); }
  void ReportAppState(const std::string& status, float percent, const std::string& completed, const std::string& total,
                      const std::string& speed) override {
    job_.ReportAppState(status, percent, completed, total, speed);
  }
  void PostNotice(const InstallNotice& notice) override { job_.PostNotice(notice); }
  void NotifyError(int32_t code, std::string_view caller) override { job_.NotifyError(code, caller); }
  void NotifyCancel() override { job_.NotifyCancel(); }
  void DeleteProductKeys() override { job_.DeleteProductKeys(); }
  // The name goes to the process-wide configuration, not to the job.
  void SetCurrentComponent(std::string name) override {
    GlobalConfig::GetInstance().SetCurrentComponent(std::move(name));
  }

 private:
  Install& job_;
};

// Runs the whole stage on the calling thread. Inside this member the plain name DownloadStage
// means the method itself, so the class needs the leading "::". The adapter is declared before the
// stage that uses it and is therefore destroyed after it.
InstErrorCode Install::DownloadStage() {
  InstallDownloadJob job(*this);
  ::DownloadStage stage(job, ::DownloadStage::DefaultOptions());
  return stage.Run();
}
