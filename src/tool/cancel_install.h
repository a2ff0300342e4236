// Cancel tool: starts the engine's uninstaller in cancel mode when an
// install is cancelled.
#pragma once

#include <string>

// The uninstaller's arguments: --cancel-install "1" --force-uninstall "1"
// with a trailing blank.
std::u16string CancelInstallArguments();

// Starts "Uninstall.exe" of the client's root folder by its absolute path
// with CancelInstallArguments, in that folder, without waiting for it. Logs
// "uninstaller not exist." and starts nothing when it is missing; a failed
// start is not reported.
void Uninstall();
