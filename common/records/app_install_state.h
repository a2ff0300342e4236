// The install state of an app (or of the installer itself) that the engine's
// client sends, the installer sends to the SDK process and the install-state
// store keeps, one row per package.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

// Byte progress of a download ("progress_info"; all keys required).
struct ProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
  bool operator==(const ProgressInfo&) const = default;
};

// Where an app install came from ("applet_report_info"; every key optional).
struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> zqgamead_id;
  std::optional<std::string> zqgamead_pos_id;
  std::optional<std::string> zqgamead_scene_id;
  std::optional<std::string> zqgamead_card_id;
  std::optional<int32_t> is_zqgamead;
  std::optional<std::string> appname;
  bool operator==(const AppletReportInfo&) const = default;
};

struct AppInstallState {
  // Required keys.
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  // Optional keys, written only when set. "gameType" and
  // "installing_market" are set in a new record.
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> new_code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
  std::optional<std::vector<std::string>> listening_source;
  std::optional<int32_t> engine_type;
  std::optional<std::string> engineLength;
  std::optional<std::string> apkLength;
  std::optional<std::string> local_file_path;
  std::optional<std::string> local_file_md5;
  bool operator==(const AppInstallState&) const = default;
};

// Writers: required keys always, optional keys only when set; "percent" of
// ProgressInfo as a JSON floating number.
void to_json(nlohmann::json& j, const ProgressInfo& p);
void to_json(nlohmann::json& j, const AppletReportInfo& a);
void to_json(nlohmann::json& j, const AppInstallState& s);
// Readers: required keys must be present, optional keys are read when
// present; a present key of the wrong JSON type fails the whole record
// (the JSON library's exception). AppletReportInfo reads from any value.
void from_json(const nlohmann::json& j, ProgressInfo& p);
void from_json(const nlohmann::json& j, AppletReportInfo& a);
void from_json(const nlohmann::json& j, AppInstallState& s);
