/*
 * Hands the SDK configuration, static parameters and per-event getters to the Reporter, then
 * starts a delayed probe thread that stores virtualization states in the registry. InitReport, the
 * thread and StopReportProbe share one Probe under its mutex. Its stop flag is never cleared, so
 * no probe starts after StopReportProbe.
 */
#include "src/report/report_bootstrap.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/base/process_security.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/probes/graphic_info.h"
#include "common/probes/vt_probe.h"
#include "common/report/reporter.h"
#include "platform/system/processor_feature.h"
#include "src/report/static_params.h"
#include "src/report/volatile_params.h"

namespace {

struct Probe {
  std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;
  bool started = false;
  int starts = 0;
  std::thread thread;
};

Probe& TheProbe() {
  // Destroying a std::thread that is still joinable would also end the process through
  // std::terminate.
  static Probe* const probe = new Probe;  // its thread may outlive static destruction otherwise
  return *probe;
}

void RunProbe() {
  Probe& probe = TheProbe();
  {
    std::unique_lock lock(probe.mutex);
    // Returns true as soon as stop is set, even before the wait began; a timeout returns false and
    // the probe goes on. The lock ends with this block, so the slow work below does not hold it.
    if (probe.stop_changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return probe.stop; })) return;
  }
  param::RefreshVirtualizationState();
}

}  // namespace

namespace param {

void RefreshVirtualizationState() {
  if (!base::IsWindows7()) {
    const std::u16string key = MultiInst::GetInstance().GetComponentKey(kComponentOther);
    const int32_t hyperv = base::IsHyperVActive();
    bool stored = base::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"HyperVState", static_cast<uint64_t>(hyperv));
    // Hyper-V runs only with hardware virtualization enabled, so the processor need not be asked.
    if (hyperv == 1) {
      // &= still makes this write when the first one failed, and remembers either failure for the
      // log line.
      stored &= SaveVtState(1);
    } else if (const int32_t support = base::IsCpuVirtualizationSupported(); support != -1) {
      // Support with the firmware switch off gives 0. A support value of -1 skips the write.
      stored &= SaveVtState(
          support == 1 && platform::processor::IsProcessorFeaturePresent(platform::processor::kPfVirtFirmwareEnabled)
              ? 1
              : 0);
    }
    if (!stored) LogCallSite("[ERROR] HyperVState or VtState could not be written")();
  }
  GraphicInfoDetector::GetInstance().FetchOpenglInfo();
}

}  // namespace param

namespace nuvarel_report {

void InitReport() {
  FarselConfig config;
  param::FillFarselConfig(config);
  Farsel::ParamMap statics;
  param::InitStaticParams(statics);
  Farsel::ParamGetterMap getters;
  param::InitVolatileParams(getters);
  Reporter::GetInstance()->Init(config, statics, getters);

  Probe& probe = TheProbe();
  std::lock_guard lock(probe.mutex);
  // A repeated call has passed its parameters to Init again by now; only the probe is limited to
  // one.
  if (probe.started || probe.stop) return;
  try {
    probe.thread = std::thread(&RunProbe);
  } catch (const std::system_error&) {
    // Reporting that cannot start a thread must not stop the install: the
    // states are then not refreshed in this run.
    LogCallSite("report probe thread not started")();
    return;
  }
  // Reached only once the thread exists, so a later InitReport may try again after a failure.
  probe.started = true;
  ++probe.starts;
}

int ReportProbesStarted() {
  Probe& probe = TheProbe();
  std::lock_guard lock(probe.mutex);
  return probe.starts;
}

void StopReportProbe() {
  Probe& probe = TheProbe();
  std::thread thread;
  {
    std::lock_guard lock(probe.mutex);
    probe.stop = true;
    // Moved out to be joined without the lock: RunProbe needs the mutex to wake, so joining under
    // it would deadlock. A second call finds an empty thread.
    thread = std::move(probe.thread);
  }
  probe.stop_changed.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace nuvarel_report
