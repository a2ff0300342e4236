#include "common/report/reporter.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/env/product_values.h"
#include "common/log/adapted_log.h"
#include "common/report/thread_pool.h"
#include "platform/machine/text.h"
#include "platform/process/process_stop.h"
#include "platform/store/sqlite_busy.h"

namespace nuvarel_report {

namespace {

std::mutex& ProviderMutex() {
  static std::mutex m;
  return m;
}

CommonParamsProvider& Provider() {
  static CommonParamsProvider provider;
  return provider;
}

// Every event of the installer goes to the SDK with priority 0.
constexpr int32_t kPriority = 0;

// The developer switch for analytics debugging, read once per process.
bool DumpEnabled() {
  static const bool enabled = IsFarselDebugEnabled();
  return enabled;
}

// The one hand-over to the reporting SDK.
void SdkReport(const std::string& event, const Params& params, int32_t priority) {
  FarselClient::Report(event, params, static_cast<Farsel::RequestPriority>(priority));
}

const char* CompletionResult(int32_t error_code) {
  if (error_code == 0) return "0";
  if (error_code == 102) return "2";
  return "-1";
}

// A damaged event store that the SDK set aside goes into the program's log:
// the events it held are no longer sent. A journal of it set aside alone
// leaves the store in use.
void LogSetAsideStore(const std::string& damaged, const std::string& kept, bool moved) {
  const char* outcome = moved ? "kept as" : "could not be kept as";
  if (damaged.ends_with("-wal") || damaged.ends_with("-shm")) {
    WriteToLogImpl("{}", fmt::format("report store journal not a regular file: {}, {} {}; the store goes on", damaged,
                                     outcome, kept));
    return;
  }
  WriteToLogImpl("{}", fmt::format("report store damaged: {}, {} {}; a new store is started", damaged, outcome, kept));
}

// One of the SDK's own files (its locks, machine-id share, counter file,
// profile, log) that was no regular file and was set aside goes into the
// program's log. Set during static initialisation: events reported before
// the SDK starts already read and lock those files.
void LogSetAsideSdkFile(const std::string& odd, const std::string& kept, bool moved) {
  WriteToLogImpl("{}", fmt::format("report SDK file not a regular file: {}, {} {}", odd,
                                   moved ? "kept as" : "could not be kept as", kept));
}
[[maybe_unused]] const bool kSdkFileHandlerSet = (Farsel::SetFileSetAsideHandler(&LogSetAsideSdkFile), true);

// The SDK's waits for the locks of the files that processes share, its
// event store's included, end with the run's stop.
bool PauseUnlessStopped(std::chrono::milliseconds pause) { return platform::WaitForProcessStop(pause); }
[[maybe_unused]] const bool kSdkLockPauseSet = (Farsel::SetFileLockPause(&PauseUnlessStopped), true);
// Its event store and the files its runs share (the machine-id share, the
// profile, the counter's lock), held by another program (a run stopped
// with Ctrl-Z), are named as the program's own held files are: once, on
// standard error and in the log.
[[maybe_unused]] const bool kSdkFileWaitSet = (Farsel::SetFileLockWaitHandler(&platform::NameHeldFile), true);

void ReportWithCommon(const std::string& event, Params params) {
  FillCommonParams(params);
  Reporter::GetInstance()->Report(event, params);
}

}  // namespace

Reporter* Reporter::GetInstance() {
  static Reporter instance;
  return &instance;
}

Reporter::Reporter() = default;

// At process exit the queue drains like under Uninit.
Reporter::~Reporter() { Uninit(); }

void Reporter::Init(const FarselConfig& config, const Farsel::ParamMap& static_params,
                    const Farsel::ParamGetterMap& getters) {
  {
    std::lock_guard lock(sdk_mutex_);
    if (!sdk_started_) {
      // Marked started first: Stop then ends whatever part of the SDK did
      // start, also when starting it failed half-way.
      sdk_started_ = true;
      Farsel::SetStoreSetAsideHandler(&LogSetAsideStore);
      try {
        // The SDK's start-up order: configuration, common parameters, getters.
        FarselClient::InitSDK(config);
        FarselClient::set_common_params(static_params);
        FarselClient::set_common_param_getters(getters);
      } catch (const std::exception& e) {
        // A thread that could not be started: the install goes on without
        // the SDK's part that failed.
        WriteToLogImpl("reporting SDK start failed: {}", e.what());
      }
    }
  }
  try {
    StartQueue();
  } catch (const std::exception& e) {
    // Without a queue every event is handed over on its caller's thread.
    WriteToLogImpl("report queue not started: {}", e.what());
  }
}

void Reporter::StartQueue() {
  auto fresh = std::make_unique<ThreadPool>(1);
  std::unique_ptr<ThreadPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::exchange(pool_, std::move(fresh));
  }
  // The earlier queue drains outside the lock: events reported meanwhile go
  // to the new one.
  old.reset();
}

void Reporter::Uninit() {
  std::unique_ptr<ThreadPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::move(pool_);
  }
  // Joined outside the lock, so Report goes on handing over directly while
  // the worker drains.
  old.reset();
}

void Reporter::Stop() {
  // Queued events reach the SDK before its transport stops.
  Uninit();
  bool stop_sdk = false;
  {
    std::lock_guard lock(sdk_mutex_);
    stop_sdk = std::exchange(sdk_started_, false);
  }
  if (stop_sdk) FarselClient::UninitSDK();
}

bool Reporter::started() const {
  std::lock_guard lock(pool_mutex_);
  return pool_ != nullptr;
}

void Reporter::Report(const std::string& event, const Params& params) {
  try {
    // Under the developer switch the program log shows each event once, at
    // the call, so that it keeps the events in call order.
    if (DumpEnabled()) WriteToLogImpl("{}", DumpText(event, params));
    Record(event, params);
    if (!first_report_done_.load()) {
      std::lock_guard lock(pool_mutex_);
      if (pool_) {
        // The task owns copies: the caller may change its map at once.
        pool_->Add([this, event, params, priority = kPriority] {
          HandOver(event, params, priority);
          first_report_done_.store(true);
        });
        return;
      }
    }
    HandOver(event, params, kPriority);
  } catch (const std::exception&) {
    // Reporting never fails its caller (out of memory at worst drops the event).
  }
}

void Reporter::HandOver(const std::string& event, const Params& params, int32_t priority) {
  try {
    DumpEvent(event, params);
    EventSink sink;
    {
      std::lock_guard lock(sink_mutex_);
      sink = sink_;
    }
    if (sink) {
      sink(event, params, priority);
    } else {
      SdkReport(event, params, priority);
    }
  } catch (const std::exception&) {
  }
}

void Reporter::SetSinkForTesting(EventSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

void Reporter::Record(const std::string& event, const Params& params) {
  RecordedEvent record{event, params};
  std::lock_guard lock(mutex_);
  if (events_.size() < kKeptEvents) {
    events_.push_back(std::move(record));
  } else {
    events_[next_] = std::move(record);
    next_ = (next_ + 1) % kKeptEvents;
  }
}

std::vector<RecordedEvent> Reporter::Events() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  out.reserve(events_.size());
  for (size_t i = 0; i < events_.size(); ++i) out.push_back(events_[(next_ + i) % events_.size()]);
  return out;
}

std::vector<RecordedEvent> Reporter::EventsNamed(const std::string& event) const {
  std::vector<RecordedEvent> out;
  for (auto& e : Events()) {
    if (e.name == event) out.push_back(std::move(e));
  }
  return out;
}

void Reporter::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
  next_ = 0;
}

std::string DumpText(const std::string& event, const Params& params) {
  std::string json_text;
  try {
    // The dump shows what a reader sees: invalid sequences as U+FFFD.
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : params) {
      j[key] = value.empty() ? value : platform::text::Utf16ToUtf8(platform::text::Utf8ToUtf16(value));
    }
    json_text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    json_text = "UNKNOWN";
  }
  return fmt::format("[FarselReportLog][Event]{}, [Param]{}", event, json_text);
}

void WriteDump(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void DumpEvent(const std::string& event, const Params& params) {
  if (!DumpEnabled()) return;
  WriteDump(DumpText(event, params));
}

void SetCommonParamsProvider(CommonParamsProvider provider) {
  std::lock_guard lock(ProviderMutex());
  Provider() = std::move(provider);
}

void FillCommonParams(Params& params) {
  CommonParamsProvider provider;
  {
    std::lock_guard lock(ProviderMutex());
    provider = Provider();
  }
  if (!provider) return;
  try {
    provider(params);
  } catch (const std::exception&) {
  }
}

void ReportError(const ErrorEvent& e) {
  ReportWithCommon("dt_error", {{"error_code", std::to_string(e.error_code)},
                                {"detail_code_0", std::to_string(e.detail_code_0)},
                                {"detail_code_1", std::to_string(e.detail_code_1)},
                                {"detail_code_2", std::to_string(e.detail_code_2)},
                                {"detail_code_3", std::to_string(e.detail_code_3)},
                                {"error_message", e.error_message},
                                {"error_message_1", e.error_message_1},
                                {"error_message_2", e.error_message_2}});
}

void ReportInstallerStage(int32_t state, bool begin, int32_t type, int32_t duration, int32_t error_code) {
  ReportWithCommon("installer_stage", {{"state", std::to_string(state)},
                                       {"begin", begin ? "1" : "0"},
                                       {"type", std::to_string(type)},
                                       {"duration", std::to_string(duration)},
                                       {"error_code", std::to_string(error_code)}});
}

void ReportDiskConfirm(const Params& params) {
  Params event = params;
  FillCommonParams(event);
  // The chosen drive's own strategy, not the run's default under the same
  // common key: the event exists to tell which strategy chose the drive.
  if (const auto own = params.find("disk_strategy"); own != params.end()) event["disk_strategy"] = own->second;
  Reporter::GetInstance()->Report("installer_disk_confirm", event);
}

void ReportLaunchStore(bool result, const std::string& protocol) {
  ReportWithCommon("installer_launch_store", {{"result", result ? "1" : "0"}, {"protocol", protocol}});
}

void ReportDownloadComplete(int32_t error_code, uint64_t duration_ms) {
  ReportWithCommon("installer_download_complete", {{"error_code", std::to_string(error_code)},
                                                   {"result", CompletionResult(error_code)},
                                                   {"duration_time", std::to_string(duration_ms)}});
}

void ReportInstallComplete(int32_t error_code, uint64_t duration_ms) {
  ReportWithCommon("installer_install_complete", {{"error_code", std::to_string(error_code)},
                                                  {"result", CompletionResult(error_code)},
                                                  {"duration_time", std::to_string(duration_ms)}});
}

void ReportUpdateEnd(int32_t result) { ReportWithCommon("installer_update_end", {{"result", std::to_string(result)}}); }

void ReportUpdateException(int32_t type) {
  ReportWithCommon("installer_update_exception", {{"type", std::to_string(type)}});
}

}  // namespace nuvarel_report
