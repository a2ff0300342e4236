// The installer's start of analytics: the SDK configuration, the static
// parameters and the per-event getters handed to the report front end, and
// once per process a thread that, half a second later, stores the Hyper-V
// and virtualization states for the per-event parameters and wakes the
// graphics detector's waiters. The thread is joined at shutdown.
#pragma once

namespace nuvarel_report {

// Called once by start-up after the product environment and the install
// configuration. Never throws: reporting whose threads cannot be started
// is logged and runs with what did start.
void InitReport();

// Ends the start-up probe: one still waiting for its half second gives up,
// one at work finishes; then it is joined. Safe without InitReport and more
// than once.
void StopReportProbe();

// How many probe threads this process has started (0 or 1).
int ReportProbesStarted();

}  // namespace nuvarel_report

namespace param {

// The probe's body after its wait: "HyperVState" and "VtState" under the
// product key (not on Windows 7; no "VtState" for a processor that is
// neither Intel nor AMD), then the graphics detector.
void RefreshVirtualizationState();

}  // namespace param
