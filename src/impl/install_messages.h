// Records of the installer's incoming IPC messages that the front end's
// notification slots carry: InstallCtrl (message 50002, a pause, resume or
// stop request of the SDK) and InstallerParams (message 50004).
//
// JSON rules: required keys must be present, optional keys are read only
// when present, a present key of the wrong JSON type (null included) fails
// the whole record with the JSON library's exception; writers write optional
// fields only when set. Integers and enumerations are 32-bit signed.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The codes of InstallCtrl; numbers the SDK sends, do not change them.
enum InstallCtrlCode : int32_t {
  kInstallCtrlResume = 0,
  kInstallCtrlPause = 1,
  kInstallCtrlStop = 2,
};

struct InstallCtrl {
  int32_t code = kInstallCtrlResume;  // "code", required; other values do nothing
  std::optional<std::string> app_id;  // the app the control is meant for
  std::optional<std::string> source;  // the SDK product it comes from
  bool operator==(const InstallCtrl&) const = default;
};

struct InstallerParams {
  std::string app_id;           // required
  std::string pseudo_protocol;  // required
  std::optional<bool> show;     // show or hide the window
  bool operator==(const InstallerParams&) const = default;
};

void to_json(nlohmann::json& j, const InstallCtrl& ctrl);
void from_json(const nlohmann::json& j, InstallCtrl& ctrl);
void to_json(nlohmann::json& j, const InstallerParams& params);
void from_json(const nlohmann::json& j, InstallerParams& params);
