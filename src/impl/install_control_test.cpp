// Stop, Pause and Resume of the install job reach its downloader: a
// download from a throttled server is paused, resumed and stopped through
// the job, and Stop returns only once the download's run has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/env/multi_inst.h"
#include "src/impl/install.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"

namespace {

using range_server::RangeServer;

class ControlledInstall : public Install {
 public:
  ControlledInstall() : Install(std::weak_ptr<IInstallNotify>()) {}
  using Install::downloader;
  using Install::EnsureDownloader;
  using Install::WaitForStop;
  bool pause_to_report() const { return pause_to_report_.load(); }
};

class InstallControl : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    // About 100 s at this rate: the run is certain to be going on while
    // the test acts on it.
    server_->AddPatternFile("/component.7z", 2'000'000);
    range_server::Faults faults;
    faults.throttle_bytes_per_second = 20'000;
    server_->SetFaults(faults);
  }

  testing_support::ScopedRoot root_;
  std::unique_ptr<RangeServer> server_;
};

TEST_F(InstallControl, PauseResumeAndStopReachTheDownload) {
  auto job = std::make_shared<ControlledInstall>();
  EXPECT_EQ(job->downloader(), nullptr);
  const auto teemo = job->EnsureDownloader();
  EXPECT_EQ(job->EnsureDownloader(), teemo) << "one downloader per job";
  auto result = teemo->start(server_->Url("/component.7z"), "C:\\dl\\component.7z", nullptr, nullptr, nullptr);
  ASSERT_TRUE(server_->WaitForRequests(2, 30000));  // the probe, then a slice
  ASSERT_EQ(teemo->state(), teemo::DownloadState::Downloading);

  job->Pause();
  EXPECT_EQ(job->control_state(), ControlState::kPaused);
  EXPECT_EQ(teemo->state(), teemo::DownloadState::Paused);
  EXPECT_TRUE(job->pause_to_report());

  job->Resume();
  EXPECT_EQ(job->control_state(), ControlState::kRunning);
  EXPECT_EQ(teemo->state(), teemo::DownloadState::Downloading);

  job->Stop();
  // Stop has waited for the run: its result is there at once.
  EXPECT_EQ(job->control_state(), ControlState::kStopped);
  EXPECT_EQ(teemo->state(), teemo::DownloadState::Stopped);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), teemo::CANCELED);
  EXPECT_LT(server_->body_bytes_sent(), 2'000'000);
}

TEST_F(InstallControl, WithoutADownloadOnlyTheControlStateChanges) {
  auto job = std::make_shared<ControlledInstall>();
  job->Pause();
  EXPECT_EQ(job->control_state(), ControlState::kPaused);
  EXPECT_FALSE(job->pause_to_report()) << "nothing was downloading";
  job->Resume();
  EXPECT_EQ(job->control_state(), ControlState::kRunning);

  // A downloader whose run has ended is left as it is.
  const auto teemo = job->EnsureDownloader();
  server_->SetFaults(range_server::Faults());
  auto done = teemo->start(server_->Url("/component.7z"), "C:\\dl\\component.7z", nullptr, nullptr, nullptr);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), teemo::SUCCESSED);
  job->Pause();
  EXPECT_FALSE(job->pause_to_report());
  job->Stop();
  EXPECT_EQ(job->control_state(), ControlState::kStopped);
  EXPECT_EQ(teemo->state(), teemo::DownloadState::Stopped);
}

// A stop is final: a pause or a resume that arrives after it (a late
// message from the SDK process) leaves the job stopped and starts nothing.
TEST_F(InstallControl, PauseAndResumeAfterStopDoNothing) {
  const std::vector<std::vector<std::string>> orders = {{"resume"}, {"pause", "resume"}, {"resume", "pause"}};
  for (const auto& order : orders) {
    auto job = std::make_shared<ControlledInstall>();
    const auto teemo = job->EnsureDownloader();
    const size_t before = server_->requests().size();
    auto result = teemo->start(server_->Url("/component.7z"), "C:\\dl\\component.7z", nullptr, nullptr, nullptr);
    ASSERT_TRUE(server_->WaitForRequests(before + 2, 30000));
    job->Stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    for (const auto& step : order) {
      if (step == "pause") job->Pause();
      if (step == "resume") job->Resume();
      EXPECT_EQ(job->control_state(), ControlState::kStopped) << step;
      EXPECT_EQ(teemo->state(), teemo::DownloadState::Stopped) << step;
    }
    EXPECT_FALSE(job->pause_to_report());
    EXPECT_TRUE(job->WaitForStop(std::chrono::milliseconds(0))) << "still stopped";
  }
}

// The pauses between the job's request tries end when the job stops.
TEST_F(InstallControl, StopEndsTheWaitForStop) {
  auto job = std::make_shared<ControlledInstall>();
  EXPECT_FALSE(job->WaitForStop(std::chrono::milliseconds(1)));
  auto waiting = std::async(std::launch::async, [job] { return job->WaitForStop(std::chrono::hours(1)); });
  // A pause is no stop: the wait goes on.
  job->Pause();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  job->Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(job->WaitForStop(std::chrono::hours(1))) << "already stopped: at once";
}

}  // namespace
