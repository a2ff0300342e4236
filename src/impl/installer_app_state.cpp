#include "src/impl/installer_app_state.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_packet.h"
#include "common/sqlite/sqlite_database.h"
#include "src/impl/install_state_store.h"

std::string FormatFractionPercent(float percent) {
  if (!(percent > 0)) return std::string();  // 0, negative and NaN
  const double value = std::min(static_cast<double>(percent), 1.0);
  char text[32];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

std::string InstallerPackageName(bool download_only, std::string_view sdk_product, std::string_view app_id) {
  if (download_only) return "com.vuzizeri.install." + std::string(sdk_product);
  return std::string(app_id);
}

AppInstallState BuildInstallerAppState(const InstallerAppStateArgs& args) {
  AppInstallState state;
  state.pkgname = InstallerPackageName(args.download_only, args.sdk_product, args.app_id);
  state.status = args.status;
  state.percent = FormatFractionPercent(args.percent);
  state.completedLength = args.completed_length;
  state.totalLength = args.total_length;
  state.downloadSpeed = args.download_speed;
  state.engineProgress = true;
  state.installing_market = true;
  state.notify_source = 2;
  state.source = args.sdk_product;
  state.recommend_id = args.recommend_id;
  state.listening_source = std::vector<std::string>{args.sdk_product};
  state.engine_type = args.engine_type;
  state.code = args.code;
  return state;
}

void ReportInstallerAppState(int32_t engine_type, const std::string& status, bool download_only,
                             const std::string& sdk_product, const std::string& app_id, const std::string& recommend_id,
                             float percent, const std::string& completed_length, const std::string& total_length,
                             const std::string& download_speed, std::optional<int32_t> code) {
  SendAppInstallState(BuildInstallerAppState({engine_type, status, download_only, sdk_product, app_id, recommend_id,
                                              percent, completed_length, total_length, download_speed, code}));
}

namespace {

void SendToSdk(const AppInstallState& state) {
  const auto packet = ipc::MakeIpcPacket(ipc::VuzizEri, kMsgAppInstallState, nlohmann::json(state), false);
  ipc::SendPacket(packet, true);
  ipc::SendPacket(packet, false);
}

// The package's row as it is stored; none when there is no row or the
// database cannot be read (why in *failure then).
std::optional<AppInstallState> ReadStoredRow(const std::string& package_name, DbFailure* failure) {
  // A database that was no file is set aside here (or was earlier in the
  // run) and begins afresh: with it went the row, which is then missing.
  SqliteDatabase database;
  database.Initialize(GetInstallStatesDbPath(), kInstallStatesTableStatement);
  return ReadInstallState(database, package_name, failure);
}

}  // namespace

bool SendAppInstallState(const AppInstallState& state, DbFailure* failure) {
  const bool stored = StoreInstallState(state, failure);
  SendToSdk(state);
  return stored;
}

bool ReportInstalledAppState(int32_t engine_type, bool download_only, const std::string& sdk_product,
                             const std::string& app_id, const std::string& recommend_id, DbFailure* failure) {
  const AppInstallState installed = BuildInstallerAppState(
      {engine_type, "Installed", download_only, sdk_product, app_id, recommend_id, 0, {}, {}, {}, std::nullopt});
  if (!StoreInstallState(installed, failure)) return false;
  SendToSdk(installed);
  return true;
}

std::string StoredRowText(const std::string& package_name) {
  DbFailure failure;
  const std::optional<AppInstallState> row = ReadStoredRow(package_name, &failure);
  if (!failure.why.empty()) {
    const std::optional<std::string> last = LastStoredStatus(package_name);
    return "cannot be read (" + failure.why + ")" + (last ? "; this run last stored \"" + *last + "\" there" : "");
  }
  if (!row) return "is missing";
  return "says \"" + row->status + "\"";
}

std::string InstalledNotStoredText(const std::string& package_name) {
  // A run without an app id stores its row under no package name: the row
  // is about the engine itself.
  const std::string row =
      package_name.empty() ? "the engine's, with no package name" : "package \"" + package_name + "\"";
  return "the engine is installed, but its install state could not be stored: the installer's row (" + row +
         "), which other programs read, " + StoredRowText(package_name);
}

SettledAppState SettleInstalledAppState(int32_t engine_type, bool download_only, const std::string& sdk_product,
                                        const std::string& app_id, const std::string& recommend_id,
                                        DbFailure* failure) {
  if (download_only) return SettledAppState::kLeftAlone;
  DbFailure read_failure;
  const std::optional<AppInstallState> stored =
      ReadStoredRow(InstallerPackageName(false, sdk_product, app_id), &read_failure);
  // What could not be read may hold the row as it should be.
  if (!read_failure.why.empty()) {
    if (failure) *failure = read_failure;
    return SettledAppState::kNotStored;
  }
  // A missing row is written again: peers read it while the engine is
  // installed. A row of another program under the package's name stays.
  if (stored && (!stored->engineProgress || stored->status == "Installed")) return SettledAppState::kLeftAlone;
  // The run ends when the row cannot be stored: peers hear of nothing then.
  if (!ReportInstalledAppState(engine_type, false, sdk_product, app_id, recommend_id, failure)) {
    return SettledAppState::kNotStored;
  }
  return SettledAppState::kStored;
}
