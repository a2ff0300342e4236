// The pieces of handing a run over to a newer installer: the name of the
// installing flag, the install source and the argument vector the newer
// installer (the child) is started with, and the pictures and icon released
// for it when the run installs an app.
//
// The child gets its options as an argument vector, never as one command-
// line text: the install source is exactly one argument, whatever quotes,
// backslashes or blanks it holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class GlobalConfig;

// "NuvarelInstaller.exe_is_installing": the system-wide flag held while an
// install runs (taken in the global namespace).
std::string GetInstallingFlagName();

// The install source handed to the child: the configuration's install
// config as JSON with "extra_info" and "report_info" of the run's install
// source copied in; the run's install-source text when that cannot be built.
std::string BuildChildInstallSource(const GlobalConfig& config);

// The window of the front end, when it has one: its handle value (the
// owning process's id; windows are reached by process, see platform/window).
struct ParentWindow {
  uint64_t handle = 0;
};

// The child's options by name: "disable-self-update", "from-source",
// "use-outer-resource", "mode", "sdk-product" (when set) and
// "parent-installer-window-handle" (with a window).
std::map<std::string, std::string> BuildChildOptions(const GlobalConfig& config, const std::string& install_source,
                                                     const std::optional<ParentWindow>& window);

// argv of the child: the program, then "--name" and the value as two
// arguments for each option in name order.
std::vector<std::string> BuildChildArgv(const std::string& program, const std::map<std::string, std::string>& options);

// The app's logo and main-button images from the skin archive and the
// installer's icon ("app.ico"), written under the installer's resource
// folder for the child; only when the run installs an app. Failures are
// logged.
void ReleaseResourceForSelfUpdate();
// The four skin items, looked up by name ignoring case.
void ReleaseDuiResource();
