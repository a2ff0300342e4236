// Facts of the emulated machine pinned in <root>/machine.json. Every fact is
// optional; a module that finds none reads the real machine. Keys:
//   "drives": { "D": { "path": "/host/folder", ...facts of the disks module } }
//   "windows_version": "10.0.19045"     "ansi_code_page": 65001
//   "elevated": true|false               and further keys of each module.
#pragma once

#include <nlohmann/json.hpp>

namespace platform::machine {

// The parsed file of the current root; an empty object when it is missing or
// malformed (a malformed file is reported once on standard error). Re-read when
// the root changes or after Reload().
nlohmann::json Facts();
void Reload();

}  // namespace platform::machine
