#include "common/report/reporter.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/log/adapted_log.h"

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

std::string EventLine(const std::string& event, const Params& params) {
  try {
    nlohmann::json j(params);
    return "[report] " + event + " " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "[report] " + event;
  }
}

const char* CompletionResult(int32_t error_code) {
  if (error_code == 0) return "0";
  if (error_code == 102) return "2";
  return "-1";
}

void ReportWithCommon(const std::string& event, Params params) {
  FillCommonParams(params);
  Reporter::GetInstance()->Report(event, params);
}

}  // namespace

Reporter* Reporter::GetInstance() {
  static Reporter instance;
  return &instance;
}

void Reporter::Init(const FarselConfig& config, const Farsel::ParamMap& static_params,
                    const Farsel::ParamGetterMap& getters) {
  std::lock_guard lock(mutex_);
  if (!sdk_started_) {
    // The SDK's start-up order: configuration, common parameters, getters.
    FarselClient::InitSDK(config);
    FarselClient::set_common_params(static_params);
    FarselClient::set_common_param_getters(getters);
    sdk_started_ = true;
  }
  started_ = true;
}

void Reporter::Stop() {
  bool stop_sdk = false;
  {
    std::lock_guard lock(mutex_);
    started_ = false;
    stop_sdk = std::exchange(sdk_started_, false);
  }
  if (stop_sdk) FarselClient::UninitSDK();
}

bool Reporter::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void Reporter::Report(const std::string& event, const Params& params) {
  try {
    FarselClient::Report(event, params);
    WriteToLogImpl("{}", EventLine(event, params));
    RecordedEvent record{event, params};
    std::lock_guard lock(mutex_);
    if (events_.size() < kKeptEvents) {
      events_.push_back(std::move(record));
    } else {
      events_[next_] = std::move(record);
      next_ = (next_ + 1) % kKeptEvents;
    }
  } catch (const std::exception&) {
    // Reporting never fails its caller (out of memory at worst drops the event).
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

void ReportDiskConfirm(const Params& params) { ReportWithCommon("installer_disk_confirm", params); }

void ReportLaunchStore(bool result, const std::string& protocol) {
  ReportWithCommon("installer_launch_store", {{"result", result ? "1" : "0"}, {"protocol", protocol}});
}

void ReportDownloadComplete(int32_t error_code, uint64_t duration_ms) {
  ReportWithCommon("installer_download_complete",
                   {{"result", CompletionResult(error_code)}, {"duration_time", std::to_string(duration_ms)}});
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
