// Start-up and shutdown of a run: every process-wide service is started by
// Initialize and stopped by Uninitialize, in a fixed order.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files/resources.h"

namespace boot {

// The first thing a run does, during the program's static initialisation,
// before any thread exists: an elevated run whose root another user may
// change becomes that user wholly (platform::become_roots_user::BecomeRootsUser), so
// nothing the run opens, starts or loads does anything as root. When it
// cannot, the run ends here with one line and kInstRootUnusable. True
// otherwise.
bool TakeRootOwnersIdentity();

// The start-up sequence. False when the run must end at once: another
// installer of the same kind runs (exit code 0), or the run cannot start (the
// deployment settings file or the root cannot be used; the configuration's
// exit code says which). The caller still runs Uninitialize.
bool Initialize(platform::resources::ModuleHandle instance);
// A store that stands but could not be opened, read or written after the
// start-up checks passed (a hive, the installer's app-state row) is never
// taken for one that is absent: the run ends as those checks end it, with
// one line on standard error and in the log and the exit code that says
// why. A full disk (system_error ENOSPC) gives the disk-space check's line,
// "not enough disk space at <folder>: <free> bytes free, <needed> bytes
// needed", and kInstDiskSpace; one another program held past the wait for
// its lock (system_error EBUSY) "the <what> <path> is held by another
// program (<why>)", and any other reason "the <what> <path> cannot be used
// (<why>)", both with kInstRootUnusable. Always false.
bool RefuseStore(const std::string& what, const std::filesystem::path& path, const std::string& why, int system_error);

// How long shutdown waits for install threads still running: a stopped job
// ends its transfers within a few seconds.
inline constexpr std::chrono::milliseconds kInstallThreadExitWait{30000};

// The shutdown sequence: once on each way out of the program. It waits up
// to `install_thread_wait` for the install threads; when one still runs
// after that, the run ends unfinished (a stopped run's exit code, see
// RecordUnfinishedRun), the IPC endpoint, the firewall rule, reporting and
// the log are closed, and the process exits at once with that code.
void Uninitialize(std::chrono::milliseconds install_thread_wait = kInstallThreadExitWait);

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
