/*
 * Carries a job's changes of stage to those who follow them and lets other threads wait for, pause
 * or stop the run. RunMain runs the derived job's Main; the Notify* steps move the stage, send
 * what peers need to know and post the notice last, where one is due. Finish, control state and
 * child hand-shake each have their own mutex, and no function here holds two of them. Finish
 * waiters look at the stage and at returned_, so both are changed for them under the finish lock
 * and followed by a wake-up.
 */
#include "src/impl/job_base.h"

#include <algorithm>
#include <cstdio>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "common/sqlite/sqlite_database.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "src/boot/initialize.h"
#include "src/global_config.h"
#include "src/impl/install_thread.h"
#include "src/impl/installer_app_state.h"
#include "src/toast/toast.h"

namespace {

// The product's name in the start toast.
constexpr char16_t kToastProductName[] = u"岚舟拾贝匣";

// A wait longer than this is made of several waits: steady_clock arithmetic
// with "forever" would overflow.
constexpr std::chrono::hours kLongestSingleWait{24 * 10};

}  // namespace

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    // Composed from the product's temporary folder: the install-resources
    // folder itself is made only when the library is written out there.
    : seven_zip_path_(platform::winpath::Join(GetProductTempPath(kTempProduct), u"install-resources", u"7za.dll")),
      notify_(std::move(notify)) {}

InstallImpl::~InstallImpl() = default;

int64_t InstallImpl::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void InstallImpl::OnChildInstallerReady() {
  std::lock_guard lock(child_ready_mutex_);
  // Without this check a second call would make set_value throw std::future_error. The flag is
  // tested and set under one lock, so two threads cannot both get through.
  if (child_ready_set_) return;  // a promise can be fulfilled once
  child_ready_set_ = true;
  child_ready_.set_value(1);
}

std::future<int32_t> InstallImpl::TakeChildReadyFuture() {
  std::lock_guard lock(child_ready_mutex_);
  try {
    // get_future throws on its second call for the same promise; the handler turns that into a
    // future whose valid() is false, which the caller has to test before waiting.
    return child_ready_.get_future();
  } catch (const std::future_error&) {
    return {};  // taken before: an invalid future
  }
}

bool InstallImpl::IsFinished() {
  std::lock_guard lock(finish_mutex_);
  return IsFinishingStage(stage_.load());
}

InstErrorCode InstallImpl::RunMain() {
  const InstErrorCode code = Main();
  {
    // Taking the lock for the write closes the gap between a waiter's test of returned_ and its
    // going to sleep; a bare write there could miss the waiter and leave it asleep until its
    // timeout.
    std::lock_guard lock(finish_mutex_);
    returned_ = true;
  }
  finish_cv_.notify_all();
  return code;
}

bool InstallImpl::HasReturned() {
  std::lock_guard lock(finish_mutex_);
  return returned_;
}

namespace {

// Waits on `cv` until `done` or the timeout; waits longer than the longest
// single wait are split.
template <typename Done>
bool WaitSplit(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::duration timeout, Done done) {
  // A zero or negative timeout skips the loop, so the condition is tested once without waiting. A
  // century of 876000 hours becomes 3650 waits of 240 hours.
  auto left = timeout;
  while (left > decltype(left)::zero()) {
    const auto step = std::min<std::chrono::steady_clock::duration>(left, kLongestSingleWait);
    // Computing the deadline afresh for each step keeps now() + step within the clock's range. The
    // predicate also absorbs spurious wake-ups, so false means that the whole step has passed and
    // can be subtracted.
    if (cv.wait_until(lock, std::chrono::steady_clock::now() + step, done)) return true;
    left -= step;
  }
  return done();
}

}  // namespace

bool InstallImpl::WaitUntilInstallFinished(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(finish_mutex_);
  return WaitSplit(finish_cv_, lock, timeout, [this] { return IsFinishingStage(stage_.load()); });
}

bool InstallImpl::WaitUntilInstallEnded(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(finish_mutex_);
  return WaitSplit(finish_cv_, lock, timeout, [this] { return returned_ || IsFinishingStage(stage_.load()); });
}

ControlState InstallImpl::control_state() {
  std::lock_guard lock(control_mutex_);
  return control_state_;
}

// Replaces whatever state is there, kStopped included; a caller that must not undo a stop uses
// SetControlStateUnlessStopped.
void InstallImpl::SetControlState(ControlState state) {
  {
    std::lock_guard lock(control_mutex_);
    control_state_ = state;
  }
  // A pause wakes no one: the waiters are the paused download stage.
  if (state != ControlState::kPaused) control_cv_.notify_all();
}

bool InstallImpl::SetControlStateUnlessStopped(ControlState state) {
  {
    std::lock_guard lock(control_mutex_);
    // Test and write share one lock hold. With two separate holds, a stop arriving between them
    // would be overwritten by a late pause or resume.
    if (control_state_ == ControlState::kStopped) return false;
    control_state_ = state;
  }
  if (state != ControlState::kPaused) control_cv_.notify_all();
  return true;
}

bool InstallImpl::WaitForStop(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(control_mutex_);
  // A resume also notifies this condition, but the predicate then still fails and the wait goes on
  // for the rest of the duration; only a stop ends it early.
  control_cv_.wait_for(lock, duration, [this] { return control_state_ == ControlState::kStopped; });
  return control_state_ == ControlState::kStopped;
}

ControlState InstallImpl::WaitWhilePaused() {
  std::unique_lock lock(control_mutex_);
  control_cv_.wait(lock, [this] { return control_state_ != ControlState::kPaused; });
  return control_state_;
}

bool InstallImpl::StartJobThread(std::function<void()> fn) {
  // shared_from_this needs a shared_ptr that already owns the job, so this cannot be called from a
  // constructor or on a job built on the stack: it would throw std::bad_weak_ptr.
  return install_thread::Start(shared_from_this(), std::move(fn)).has_value();
}

void InstallImpl::SetStage(InstallStage stage) { stage_.store(stage); }

void InstallImpl::SetFinishingStage(InstallStage stage) {
  {
    std::lock_guard lock(finish_mutex_);
    // The stage is atomic, yet the lock is still needed: a waiter that has just read the old stage
    // under it must be asleep before the change, or it would miss the notification.
    stage_.store(stage);
  }
  finish_cv_.notify_all();
}

void InstallImpl::PostNotice(const InstallNotice& notice) const {
  // The strong reference keeps the front end alive for the call.
  if (const std::shared_ptr<IInstallNotify> front_end = notify_.lock()) front_end->PostInstallCtrl(notice);
}

void InstallImpl::ReportAppState(const std::string& status, float percent, const std::string& completed,
                                 const std::string& total, const std::string& speed,
                                 std::optional<int32_t> code) const {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  ReportInstallerAppState(config.engine_type, status, config.install_action == 1, config.sdk_product,
                          config.install_config.app_id.value_or(std::string()), config.ad_recommend_id, percent,
                          completed, total, speed, code);
}

void InstallImpl::NotifyStart() {
  if (run_started_.load()) {
    LogCallSite("NotifyStart: the run has started already")();
    SetStage(InstallStage::Start);
    return;
  }
  LogCallSite("NotifyStart")();
  SetStage(InstallStage::Start);
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.install_start_time = SteadyNowNs();
  if (config.show_install_tips) {
    ShowToast(std::u16string(kToastProductName) + u"开始下载",
              std::u16string(kToastProductName) + u"将为您在电脑上启动手机软件，请稍候");
  }
  PostNotice(InstallNotice(InstallStage::Start));
}

void InstallImpl::NotifyInstallStart() {
  LogCallSite("NotifyInstallStart")();
  install_start_time_ns_.store(SteadyNowNs());
  // The stage moves before the notice is posted, so a front end that reads stage() on receiving it
  // does not see the earlier one.
  SetStage(InstallStage::InstallBegin);
  ReportAppState("BeginInstall");
  nuvarel_report::Params params;
  nuvarel_report::FillCommonParams(params);
  nuvarel_report::Reporter::GetInstance()->Report("installer_install_start", params);
  PostNotice(InstallNotice(InstallStage::InstallBegin));
}

void InstallImpl::NotifyInstalling(uint64_t index, int32_t type) {
  LogCallSite("NotifyInstalling")();
  SetStage(InstallStage::Installing);
  const uint64_t count = components_.size();
  // The index goes out as it is, counted from 0, while the percent of the notice counts the
  // current component as done: index 3 of 4 is sent as "3" and "4", but gives 100 percent.
  ReportAppState("Installing", 0, std::to_string(index), std::to_string(count));
  InstallNotice notice(InstallStage::Installing);
  notice.component_type = type;
  notice.percent = InstallingPercent(index, count);
  notice.component_count = count;
  PostNotice(notice);
}

InstErrorCode InstallImpl::NotifyInstallEnd() {
  LogCallSite("NotifyInstallEnd")();
  SetStage(InstallStage::InstallEnd);
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const bool download_only = config.install_action == 1;
  const std::string app_id = config.install_config.app_id.value_or(std::string());
  DbFailure failure;
  // This call is used in place of ReportAppState because its result tells whether the row was
  // stored. On failure the stage is already InstallEnd, which is not a finishing stage, so finish
  // waiters stay asleep until the caller ends the run.
  if (!ReportInstalledAppState(config.engine_type, download_only, config.sdk_product, app_id, config.ad_recommend_id,
                               &failure)) {
    // The engine is in place but peers would go on reading it as not
    // installed: the run ends as one whose store cannot be used.
    LogCallSite("install state could not be set to Installed: {}")(failure.why);
    boot::RefuseStore("database", platform::fs::ToHostPath(GetInstallStatesDbPath()).value_or(""), failure.why,
                      failure.system_error);
    // A write that fails leaves the row as it was.
    const std::string package = InstallerPackageName(download_only, config.sdk_product, app_id);
    const std::string told = InstalledNotStoredText(package);
    std::fprintf(stderr, "NuvarelInstaller: %s\n", told.c_str());
    LogCallSite("{}")(told);
    return static_cast<InstErrorCode>(config.exit_code());
  }
  PostNotice(InstallNotice(InstallStage::InstallEnd));
  return kInstSuccess;
}

void InstallImpl::NotifyComplete() {
  LogCallSite("NotifyComplete")();
  SetFinishingStage(InstallStage::Complete);
  PostNotice(InstallNotice(InstallStage::Complete));
}

void InstallImpl::NotifyError(int32_t code, std::string_view caller) {
  LogCallSite("NotifyError, error_code={}, caller={}")(code, caller);
  // Before the install stage the failure is a download failure.
  const bool before_install = static_cast<int32_t>(stage()) < static_cast<int32_t>(InstallStage::InstallBegin);
  ReportAppState(before_install ? "error" : "InstallError", 0, {}, {}, {}, code);
  // Set after the app state is sent, so a thread woken by it finds that step done; the notice may
  // still be on its way.
  SetFinishingStage(InstallStage::Error);
  PostNotice(InstallNotice(InstallStage::Error));
}

void InstallImpl::NotifyCancel() {
  LogCallSite("NotifyCancel")();
  ReportAppState("removed");
  SetFinishingStage(InstallStage::Cancelled);
  PostNotice(InstallNotice(InstallStage::Cancelled));
}

std::optional<double> InstallingPercent(uint64_t index, uint64_t count) {
  if (count == 0) return std::nullopt;
  // The index is converted before 1 is added, so the largest uint64_t cannot wrap to 0. Index 0 of
  // 4 gives 25; index 7 of 4 gives 200, which the clamp cuts to 100.
  const double percent = (static_cast<double>(index) + 1) / static_cast<double>(count) * 100;
  return std::clamp(percent, 0.0, 100.0);
}
