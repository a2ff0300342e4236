// The installer's own app install state: built from a job's status and the
// run's configuration, stored in the install-state store and sent to the
// SDK process (client type 20001) as message 80001.
//
// Safe to call from several threads at once (the install thread and the
// downloader's progress task): every call builds its own record, packet and
// database connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/app_install_state.h"
#include "common/sqlite/sqlite_database.h"

// The IPC message id of an app install state to the SDK process. A number
// the SDK knows: do not change it.
inline constexpr int32_t kMsgAppInstallState = 80001;

// The "percent" text of a fraction of 1: empty for 0, else "%f" of the
// value widened to double (0.25 gives "0.250000"). A fraction below 0 or
// NaN counts as 0 and one above 1 as 1, so the text is never "nan",
// "inf" or negative.
std::string FormatFractionPercent(float percent);

// The package name of the installer's own state: "com.vuzizeri.install."
// followed by the SDK product in a download-only run, else the app id.
std::string InstallerPackageName(bool download_only, std::string_view sdk_product, std::string_view app_id);

struct InstallerAppStateArgs {
  int32_t engine_type = 0;
  std::string status;
  bool download_only = false;  // the run's install action is 1
  std::string sdk_product;
  std::string app_id;
  std::string recommend_id;
  float percent = 0;  // fraction of 1
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  std::optional<int32_t> code;
};

// The record ReportInstallerAppState sends: a new AppInstallState with the
// package name, status, percent and lengths, engineProgress and
// installing_market true, notify_source 2, source and listening_source the
// SDK product, recommend_id (even empty), engine_type and, when given, code.
AppInstallState BuildInstallerAppState(const InstallerAppStateArgs& args);

// Builds the installer's own state and sends it (SendAppInstallState).
void ReportInstallerAppState(int32_t engine_type, const std::string& status, bool download_only,
                             const std::string& sdk_product, const std::string& app_id, const std::string& recommend_id,
                             float percent, const std::string& completed_length, const std::string& total_length,
                             const std::string& download_speed, std::optional<int32_t> code);

// Stores the state (StoreInstallState), then sends it unchanged as message
// 80001 in the Global and then, the same packet, in the Local namespace, so
// that the SDK process hears it in whichever it listens, also when it could
// not be stored. Send failures are ignored. Answers whether the store went
// as it should (StoreInstallState's answer, why not in *failure).
bool SendAppInstallState(const AppInstallState& state, DbFailure* failure = nullptr);

// The finished install's last state: stores "Installed" for the
// installer's package (the name as InstallerPackageName gives it) and,
// once it is stored, sends it. A row that cannot be written is not sent,
// so that peers never hear of an install whose row says otherwise: false
// then, why in *failure (when given).
bool ReportInstalledAppState(int32_t engine_type, bool download_only, const std::string& sdk_product,
                             const std::string& app_id, const std::string& recommend_id, DbFailure* failure = nullptr);

// What the package's row, which other programs read, holds now, for a line
// that tells it: "says \"<status>\"", "is missing", or, when the database
// cannot be read (on a full disk it may not even open), "cannot be read
// (<why>)" and what this process last wrote there ("; this run last stored
// \"paused\" there").
std::string StoredRowText(const std::string& package_name);

// The line for a finished install whose "Installed" could not be stored:
// which row it was ("package \"<name>\"", or, for a run without an app id,
// whose row has no package name, the engine's), and StoredRowText of it.
std::string InstalledNotStoredText(const std::string& package_name);

// For a run that finds the engine installed and has no install to do. The
// engine is committed before a finished install stores its last state
// ("Installed"), so a run killed between the two left its package's row at
// "paused"; this stores and sends "Installed" as a finished install does,
// when the package's row is the installer's own (engineProgress set) and
// says anything else, or when the package has no row (the database was
// set aside as no file, or found empty). A row of another program under the
// package's name and a download-only run (whose finished state is
// "complete", never "Installed") are left alone. A database that cannot be
// read is no missing row, and a row that cannot be written is not sent:
// nothing is sent then, and why goes to *failure (when given).
enum class SettledAppState {
  kLeftAlone,  // the row needs nothing, or is not the installer's to write
  kStored,     // "Installed" was stored and sent
  kNotStored,  // the database could not be read, or the row not written
};
SettledAppState SettleInstalledAppState(int32_t engine_type, bool download_only, const std::string& sdk_product,
                                        const std::string& app_id, const std::string& recommend_id,
                                        DbFailure* failure = nullptr);
