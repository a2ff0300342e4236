// Named mutexes that tell, across processes, that an installer (or one of its
// steps) runs. A mutex taken here stays held until it is released by name or
// this process ends; the process-wide held-mutex table keeps the handles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The installer's product file name: the installer mutex is named after it
// whatever name the running file has.
inline constexpr std::string_view kInstallerMutexName = "NuvarelInstaller.exe";
// The install action of a download-only run.
inline constexpr int32_t kInstallActionDownloadOnly = 1;

enum class NamedMutexResult {
  kAcquired,       // this call created and holds the mutex
  kAlreadyExists,  // another holder has it (or this process already does)
  kFailed,         // it could not be taken at all
};

// Takes the mutex "Global\<name>" (global) or "<name>" of the session's own
// namespace, entering it in the held-mutex table when this call took it. For
// kFailed, *error (when given) receives the system's errno. Nothing is
// logged: the caller decides what a failure means and says so.
NamedMutexResult TryAcquireNamedMutex(std::string_view name, bool global, int* error = nullptr);

// true when the mutex could not be taken by this call: it already exists
// (another holder, or this process holds it already) or taking it failed;
// false when this call created it and holds it now.
bool AcquireNamedMutex(std::string_view name, bool global);

// true when this process held a mutex of that name and namespace and has
// now released it.
bool ReleaseNamedMutex(std::string_view name, bool global);

// Full name of the installer mutex: "{}-{}" of "NuvarelInstaller.exe" and the
// channel id in a download-only run (in "Global\" when global is true), else
// "Global\NuvarelInstaller.exe".
std::string InstallerMutexFullName(uint64_t channel_id, int32_t install_action, bool global);
bool AcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global);
// As TryAcquireNamedMutex for the installer mutex: tells a mutex another
// installer holds from one that could not be taken at all.
NamedMutexResult TryAcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global,
                                          int* error = nullptr);
bool ReleaseInstallerMutex(uint64_t channel_id, int32_t install_action, bool global);

// Full names in the held-mutex table, in order.
std::vector<std::string> HeldMutexNames();

}  // namespace base
