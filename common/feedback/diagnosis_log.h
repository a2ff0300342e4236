// "diagnosis.log" of the diagnosis archive: a short text describing the
// machine and the engine when the user asked for help (processor, system
// version, graphics adapters, the engine's versions and identity, the
// environment description, processor and memory use of the engine's
// processes and of messenger runtimes started from the engine's folders, the
// overall processor load). Lines end with CR LF.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/probes/system_description.h"

namespace diagnosis {

// Where the log takes the facts that the environment probes measure. Unset
// members use the probes: the display adapters' descriptions and, once the
// graphics facts are complete, GetEnvDetectDesc.
struct DiagnosisLogSources {
  std::function<std::vector<std::string>()> display_devices;
  std::function<EnvDescription()> env_detect_desc;
};
// Replaces the sources for the rest of the process (tests).
void SetDiagnosisLogSources(DiagnosisLogSources sources);

// The engine's processes and the messenger runtimes, by executable name.
inline constexpr const char16_t* kEngineProcessNames[] = {u"NuBoxHeadless.exe", u"Nuvarel.exe", u"NuvarelStore.exe"};
inline constexpr const char16_t* kMessengerProcessNames[] = {u"PalvokAppEx.exe", u"PalvokAppHost.exe"};

// Descriptions of the display adapters in the ANSI code page, one per
// adapter, as the display-device enumeration lists them.
std::vector<std::string> DisplayDeviceStrings();

// Whole percent of processor time not idle since the previous call (since
// boot for the first); -1 when the system times cannot be read, leaving the
// previous sample as it was.
int32_t SystemCpuLoad();

// Writes "diagnosis.log" into folder (Windows form).
void WriteDiagnosisLog(std::u16string_view folder);

}  // namespace diagnosis
