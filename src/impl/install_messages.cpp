/*
 * Converts the install-control and installer-parameter records to and from JSON. Each reader fills
 * a local record and moves it out as its last step, so a missing key or wrong type throws with the
 * caller's record untouched.
 */
#include "src/impl/install_messages.h"

#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

void to_json(nlohmann::json& j, const InstallCtrl& ctrl) {
  j = nlohmann::json::object();
  j["code"] = ctrl.code;
  if (ctrl.app_id) j["app_id"] = *ctrl.app_id;
  if (ctrl.source) j["source"] = *ctrl.source;
}

void from_json(const nlohmann::json& j, InstallCtrl& ctrl) {
  using namespace records_json;
  InstallCtrl out;
  // The number is not checked against InstallCtrlCode; 7 is read as 7.
  out.code = Int32(j.at("code"));
  Optional(j, "app_id", out.app_id, String);
  Optional(j, "source", out.source, String);
  ctrl = std::move(out);
}

void to_json(nlohmann::json& j, const InstallerParams& params) {
  j = nlohmann::json::object();
  j["app_id"] = params.app_id;
  j["pseudo_protocol"] = params.pseudo_protocol;
  if (params.show) j["show"] = *params.show;
}

void from_json(const nlohmann::json& j, InstallerParams& params) {
  using namespace records_json;
  InstallerParams out;
  out.app_id = String(j.at("app_id"));
  out.pseudo_protocol = String(j.at("pseudo_protocol"));
  Optional(j, "show", out.show, Bool);
  params = std::move(out);
}
