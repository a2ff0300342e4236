// The store client's switches kept under the store settings key: its
// auto-start switch (HKEY_LOCAL_MACHINE) and its pre-download switch
// (HKEY_CURRENT_USER), with the default tables the program builds at start.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace base {

using SwitchDefaults = std::unordered_map<std::string, int64_t>;

// Defaults of the client store's switches (16 rows); only "PreDownloadSwitch"
// is looked up here.
const SwitchDefaults& ClientSettingsDefaults();
// Defaults of the auto-start switches: "AppStoreAutoStartSwitch" 1 and
// "NuvarelAutoStartSwitch" 1.
const SwitchDefaults& AutoStartDefaults();

// The low 32 bits of the REG_QWORD "AppStoreAutoStartSwitch" in
// HKEY_LOCAL_MACHINE; its default when it is absent or of another type.
int32_t GetAppStoreAutoStartSwitch();
// Writes 1 when on is 1, else 0, after setting the once-flag
// "bugfix.switch.autostart.mark" if it is not set yet. True when the switch
// was written.
[[nodiscard]] bool SetAppStoreAutoStartSwitch(int32_t on);
// The low 32 bits of the REG_QWORD "PreDownloadSwitch" in HKEY_CURRENT_USER.
int32_t GetPreDownloadSwitch();

}  // namespace base
