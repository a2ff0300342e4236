// The engine's entry in the system's list of installed programs.
#pragma once

#include <string_view>

namespace base {

// HKEY_LOCAL_MACHINE key of the entry named key_name.
inline constexpr std::u16string_view kUninstallKeyPrefix = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Writes "DisplayIcon", "DisplayName", "DisplayVersion", "Publisher" and
// "UninstallString" (REG_SZ) in that order, trying every one even after a
// failure; true when all five were written.
[[nodiscard]] bool WriteUninstallEntry(std::u16string_view key_name, std::u16string_view uninstall_command,
                                       std::u16string_view display_icon, std::u16string_view display_name,
                                       std::u16string_view display_version, std::u16string_view publisher);

}  // namespace base
