// The report front end: every analytics event of the installer goes through
// Reporter::Report. Reporting never fails its caller and never throws.
//
// Report copies the event. Before Init, after Uninit, and once the worker has
// handed over its first event, the event is handed to the SDK at once on the
// caller's thread; in between, events wait in a one-worker queue and are
// handed over in the order Report was called. Uninit hands over every queued
// event before it returns. Each hand-over first dumps the event (DumpEvent,
// under the developer switch), then passes it to the one hand-over function,
// the place of the reporting SDK's Report.
//
// At the time of the call, on the caller's thread, Report keeps the most
// recent events for tests (Reporter::Events) and, only when the developer
// switch for analytics debugging is on, writes the event's dump text
// (DumpText) to the program log, once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

class ThreadPool;

// Where events are handed over: (event, parameters, priority).
using EventSink = std::function<void(const std::string&, const Params&, int32_t)>;

class Reporter {
 public:
  // The process-wide front end; usable before Init and after Uninit.
  static Reporter* GetInstance();

  // Starts the SDK (once per process: configuration, then the static
  // parameters as its common parameters, then the per-event getters) and
  // installs a new one-worker queue; a queue installed earlier is drained and
  // removed after the new one is in place. Never throws: a thread that
  // cannot be started is logged, and events then go on the caller's thread.
  void Init(const FarselConfig& config, const Farsel::ParamMap& static_params, const Farsel::ParamGetterMap& getters);
  // The queue part of Init alone (tests use it without starting the SDK);
  // throws std::system_error when its worker cannot be started.
  void StartQueue();
  // Removes the queue after handing over every event still in it. Never call
  // it from the hand-over itself.
  void Uninit();
  // The teardown's step: Uninit, then stops the SDK's transport (and its
  // log) when Init started it.
  void Stop();
  // Whether a queue is installed.
  bool started() const;

  // Hands one event (a copy of it) to the SDK, now or through the worker.
  void Report(const std::string& event, const Params& params);

  // The events reported in this process, in call order, oldest first; at most
  // kKeptEvents, older ones are dropped.
  std::vector<RecordedEvent> Events() const;
  std::vector<RecordedEvent> EventsNamed(const std::string& event) const;
  void ClearEvents();

  // Replaces the hand-over function (an empty one restores the default);
  // tests watch the hand-over through it.
  void SetSinkForTesting(EventSink sink);

  static constexpr size_t kKeptEvents = 4096;

  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  Reporter();
  ~Reporter();

  void HandOver(const std::string& event, const Params& params, int32_t priority);
  void Record(const std::string& event, const Params& params);

  // Set by the worker after each hand-over; never reset. While false and a
  // queue is installed, Report queues.
  std::atomic<bool> first_report_done_{false};
  mutable std::mutex pool_mutex_;  // guards pool_ (held only to append)
  std::unique_ptr<ThreadPool> pool_;

  mutable std::mutex sink_mutex_;
  EventSink sink_;

  std::mutex sdk_mutex_;
  bool sdk_started_ = false;  // guarded by sdk_mutex_

  mutable std::mutex mutex_;           // guards the recorded events
  std::vector<RecordedEvent> events_;  // ring of kKeptEvents, oldest at next_
  size_t next_ = 0;
};

// The debug dump of one event at its hand-over: when the developer switch
// for analytics debugging is on (read once per process), writes
// "[FarselReportLog][Event]<event>, [Param]<parameters as compact JSON>" to
// standard error, the debugger's place here (the program log got the same
// text at the call, see Report). The dump shows invalid UTF-8 as U+FFFD; the
// event itself is not changed.
void DumpEvent(const std::string& event, const Params& params);
// The dump's text, whatever the switch says.
std::string DumpText(const std::string& event, const Params& params);
// Writes a dump text to standard error.
void WriteDump(const std::string& text);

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
// "installer_disk_confirm" with the given keys plus the common parameters;
// the given "disk_strategy" (the chosen drive's) wins over the common one.
void ReportDiskConfirm(const Params& params);
// "installer_launch_store": "result" ("1"/"0", whether the client was
// started or told to start) and "protocol" (the command handed to it), plus
// the common parameters.
void ReportLaunchStore(bool result, const std::string& protocol);
// "installer_download_complete": "error_code", "result" ("0" for 0, "2" for 102, else "-1")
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
