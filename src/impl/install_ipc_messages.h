// The installer's incoming IPC catalogue beyond InstallCtrl and
// InstallerParams (install_messages.h): the stop-download query's record,
// the environment-check result, the table from an app's install status to
// the action the front end shows, and the time of the last
// environment-check heartbeat.
//
// Message and query ids leave the process (peers send them): do not
// renumber them.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/base/stop_clock.h"

inline constexpr int32_t kQueryStopDownload = 50001;
inline constexpr int32_t kMsgInstallCtrl = 50002;
inline constexpr int32_t kMsgClientAppInstallState = 50003;
inline constexpr int32_t kMsgInstallerParams = 50004;
inline constexpr int32_t kMsgCheckEnvironmentResult = 50005;

// Query 50001: a downloading installer asks a download-only installer of
// the same channel to stop. Every key optional; reads from any JSON value.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
  bool operator==(const QueryStopDownload&) const = default;
};

// Message 50005: the client's environment check.
enum CheckEnvironmentResult : int32_t {
  kEnvCheckHeartbeat = 1,
  kEnvCheckCancelled = 2,
  kEnvCheckPassed = 3,
  kEnvCheckFailed = 4,
};
struct CheckEnvironmentResultMessage {
  int32_t result = 0;              // "result", required; other values are ignored
  std::optional<std::string> msg;  // failure text
  bool operator==(const CheckEnvironmentResultMessage&) const = default;
};

void to_json(nlohmann::json& j, const QueryStopDownload& query);
void from_json(const nlohmann::json& j, QueryStopDownload& query);
void to_json(nlohmann::json& j, const CheckEnvironmentResultMessage& message);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& message);

// Steady-clock nanoseconds of the last heartbeat (result 1), on
// EnvCheckClock; 0 before the first. Only grows.
extern std::atomic<int64_t> LastEnvCheckHeartbeat;

// The clock of the environment check: the heartbeat's time and the
// watcher's attempts (src/tool/env_check_watcher.h) are read on it. The
// steady clock unless a test sets its own (nullptr restores the steady
// clock); set it before any heartbeat or watcher runs.
base::StopClock& EnvCheckClock();
void SetEnvCheckClock(base::StopClock* clock);

// The pseudo-protocol commands a peer may hand the installer: those for the
// client's app and client pages ("nuvarel://app/", "nuvarel://client/").
bool IsAcceptedPseudoProtocol(std::string_view command);
