// Programs and modules that the installer carries inside itself as
// resources, so that it stays one file wherever it is copied or downloaded
// to. A staged resource lives in an anonymous in-memory file for the rest of
// the process; nothing is written to disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/resources.h"

namespace platform::embedded_file {

// The resources the installer program carries (src/CMakeLists.txt).
inline constexpr char16_t kType[] = u"NUVAREL_EMBEDDED";
inline constexpr char16_t kGtkModule[] = u"UI_GTK";                 // platform/ui/gtk_module
inline constexpr char16_t kProxyScriptProgram[] = u"PROXY_SCRIPT";  // nuvarel_proxy_script

// The resource's bytes in a sealed in-memory file, named by a path that
// this process and its children can open, load or execute
// ("/proc/<pid>/fd/<n>"). Staged once per resource and kept open. Nullopt,
// with the reason in *error, when the program carries no such resource or
// the file cannot be made.
std::optional<std::filesystem::path> Stage(const resources::ResourceId& type, const resources::ResourceId& name,
                                           std::string* error = nullptr);

}  // namespace platform::embedded_file
