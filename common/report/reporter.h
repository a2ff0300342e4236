// The report front end: every analytics event of the installer goes through
// Reporter::Report. Reporting never fails its caller and never throws.
//
// This front end writes each event as one line to the program log
// ("[report] <event> <parameters as JSON>"), keeps the most recent events in
// the process, where Reporter::Events reads them back, and hands each event
// to the reporting SDK on the caller's thread (the SDK holds events reported
// before Init and sends them once it is started).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "farsel_sdk/src/report/farsel_client.h"

// One error event ("dt_error"): codes are 0 and texts empty unless set.
struct ErrorEvent {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
};

namespace nuvarel_report {

using Params = std::map<std::string, std::string>;

struct RecordedEvent {
  std::string name;
  Params params;
};

class Reporter {
 public:
  // The process-wide front end; usable before Init and after Stop.
  static Reporter* GetInstance();

  // Starts the SDK with the configuration, the static parameters as its
  // common parameters and the per-event getters. Once per process.
  void Init(const FarselConfig& config, const Farsel::ParamMap& static_params, const Farsel::ParamGetterMap& getters);
  // Stops the SDK's transport (and its log) when Init started it.
  void Stop();
  bool started() const;

  // Sends one event with exactly the given parameters (none added here).
  void Report(const std::string& event, const Params& params);

  // The events reported in this process, oldest first; at most kKeptEvents,
  // older ones are dropped.
  std::vector<RecordedEvent> Events() const;
  std::vector<RecordedEvent> EventsNamed(const std::string& event) const;
  void ClearEvents();

  static constexpr size_t kKeptEvents = 4096;

  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  Reporter() = default;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool sdk_started_ = false;
  std::vector<RecordedEvent> events_;  // ring of kKeptEvents, oldest at next_
  size_t next_ = 0;
};

// The installer's common event parameters come from the run's configuration,
// which start-up owns: it registers the function that adds them. Without one,
// FillCommonParams adds nothing.
using CommonParamsProvider = std::function<void(Params&)>;
void SetCommonParamsProvider(CommonParamsProvider provider);
void FillCommonParams(Params& params);

// "dt_error" with its eight keys plus the common parameters.
void ReportError(const ErrorEvent& event);
// "installer_stage" with "state", "begin" ("1"/"0"), "type", "duration",
// "error_code", plus the common parameters.
void ReportInstallerStage(int32_t state, bool begin, int32_t type, int32_t duration, int32_t error_code);
// "installer_disk_confirm" with the given keys plus the common parameters.
void ReportDiskConfirm(const Params& params);
// "installer_launch_store": "result" ("1"/"0", whether the client was
// started or told to start) and "protocol" (the command handed to it), plus
// the common parameters.
void ReportLaunchStore(bool result, const std::string& protocol);
// "installer_download_complete": "result" ("0" for 0, "2" for 102, else "-1")
// and "duration_time", plus the common parameters.
void ReportDownloadComplete(int32_t error_code, uint64_t duration_ms);
// "installer_install_complete": "error_code", "result" (as above) and
// "duration_time", plus the common parameters.
void ReportInstallComplete(int32_t error_code, uint64_t duration_ms);
// "installer_update_end" with "result", plus the common parameters.
void ReportUpdateEnd(int32_t result);
// "installer_update_exception" with "type", plus the common parameters.
void ReportUpdateException(int32_t type);

}  // namespace nuvarel_report
