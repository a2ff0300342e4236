// Start-up and shutdown of a run: every process-wide service is started by
// Initialize and stopped by Uninitialize, in a fixed order.
#pragma once

#include <string>

#include "platform/resources.h"

namespace boot {

// The start-up sequence. False when the run must end at once: another
// installer of the same kind runs (exit code 0), or the run cannot start (the
// deployment settings file or the root cannot be used; the configuration's
// exit code says which). The caller still runs Uninitialize.
bool Initialize(platform::resources::ModuleHandle instance);
// The shutdown sequence: once on each way out of the program.
void Uninitialize();

// Reports "env_status" (the machine's virtualization state) for the source.
void ReportEnvStatus(const std::string& source);
// Starts ReportEnvStatus on a thread of its own. Uninitialize waits for
// that thread before it stops the services it uses.
void StartEnvStatusReport(std::string source);
// Removes the install-resources temporary folder; errors are ignored.
void CleanInstallResources();

}  // namespace boot

// Stores the analytics device id as "svid" under the environment key, in
// HKEY_LOCAL_MACHINE and then HKEY_CURRENT_USER.
void SaveSvid(const std::string& device_id);
