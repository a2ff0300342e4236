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

#include "src/impl/install_notify.h"

class GlobalConfig;

// "NuvarelInstaller.exe_is_installing": the system-wide flag held while an
// install runs (taken in the global namespace).
std::string GetInstallingFlagName();

// The install source handed to the child: the configuration's install
// config as JSON with "extra_info" and "report_info" of the run's install
// source copied in; the run's install-source text when that cannot be built.
std::string BuildChildInstallSource(const GlobalConfig& config);

// The child's options by name: "disable-self-update", "from-source",
// "use-outer-resource", "mode", "sdk-product" (when set), the user's own
// choices of the run that the install source does not carry, each only when
// given on this run's command line ("install-action", "install-directory",
// "download-directory", "install-by-sdk", "install-ui", "check-environment",
// "auto-authorize"), the run's install and download folders
// ("install-directory", "download-directory") when the window started the
// install with them (GlobalConfig::folders_from_window), and, when the front
// end listens for the child's
// signal, "parent-installer-window-handle" (the listener's id) and
// "handover-token" (its one-time token).
std::map<std::string, std::string> BuildChildOptions(const GlobalConfig& config, const std::string& install_source,
                                                     const std::optional<ChildHandOver>& handover);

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
