// The install-state store: the last state of each app that matters for a
// later run, one row per package in the table install_states of
// install_states.db (the data root's "db" folder). The engine's other
// programs read the same table, so the stored statuses and the percent
// text follow their rules.
#pragma once

#include <optional>
#include <string>

#include "common/records/app_install_state.h"
#include "common/sqlite/sqlite_database.h"

// Sets "percent" to "1.0" when the status says the download is over
// ("complete", "BeginInstall", "Installing", "Installed", "InstallError",
// "BeginLaunch", "CompleteLaunch", "LaunchError"); otherwise leaves it.
void ForceFinishedPercent(AppInstallState& state);

// The record as it is stored: a copy with its percent forced, its status
// reduced to "Installed" or "paused"; none for a status that is not stored
// ("INIT", "waiting", "removed", "EndUninstall" and any unknown word).
std::optional<AppInstallState> NormalizeStoredInstallState(const AppInstallState& state);

// Normalises and, when the state is stored, replaces its package's row.
// The database is opened and closed within the call; a failure is logged
// and reported by the database layer. False when the row was to be written
// and was not, why in *failure (when given).
bool StoreInstallState(const AppInstallState& state, DbFailure* failure = nullptr);

// The status this process last wrote into the package's row (as stored:
// "Installed" or "paused"); none when it wrote none. Safe from any thread.
std::optional<std::string> LastStoredStatus(const std::string& package_name);
