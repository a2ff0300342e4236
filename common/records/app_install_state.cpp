/*
 * Converts the install state and its two nested records to and from JSON. Required keys are
 * assigned directly and read with at(), which throws when a key is missing; optional ones pass
 * through PutOptional and a reader for their type. The library finds the nested records' overloads
 * by argument type, so a state carries its progress and report parts along. The state is read into
 * a local record first, while the nested readers fill their target in place.
 */
#include "common/records/app_install_state.h"

#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

namespace {

// An unset value leaves the key out instead of writing null, while a set 0, false or empty string
// is still written. T may also be a list or a nested record, which the assignment converts with
// that type's own writer.
template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// One element that is not a string throws and so fails the whole list. An empty array gives an
// empty list, which is a set value and not nullopt.
std::vector<std::string> StringList(const nlohmann::json& v) {
  records_json::Checked(v, v.is_array(), "array");
  std::vector<std::string> out;
  for (const nlohmann::json& item : v) out.push_back(records_json::String(item));
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const ProgressInfo& p) {
  j = nlohmann::json::object();
  // Widening to double is exact, but it shows the float's rounding: 0.5f is written as 0.5 and
  // 0.1f as 0.10000000149011612.
  j["percent"] = static_cast<double>(p.percent);
  j["completed_length"] = p.completed_length;
  j["total_length"] = p.total_length;
  j["download_speed"] = p.download_speed;
}

void to_json(nlohmann::json& j, const AppletReportInfo& a) {
  // Starting from an object makes a record with nothing set come out as {} and not as null.
  j = nlohmann::json::object();
  PutOptional(j, "from_source", a.from_source);
  PutOptional(j, "zqgamead_id", a.zqgamead_id);
  PutOptional(j, "zqgamead_pos_id", a.zqgamead_pos_id);
  PutOptional(j, "zqgamead_scene_id", a.zqgamead_scene_id);
  PutOptional(j, "zqgamead_card_id", a.zqgamead_card_id);
  PutOptional(j, "is_zqgamead", a.is_zqgamead);
  PutOptional(j, "appname", a.appname);
}

void to_json(nlohmann::json& j, const AppInstallState& s) {
  j = nlohmann::json::object();
  j["pkgname"] = s.pkgname;
  j["actualPkgname"] = s.actualPkgname;
  j["percent"] = s.percent;
  j["status"] = s.status;
  j["completedLength"] = s.completedLength;
  j["totalLength"] = s.totalLength;
  j["downloadSpeed"] = s.downloadSpeed;
  j["engineProgress"] = s.engineProgress;
  PutOptional(j, "engine_name", s.engine_name);
  // A new record already holds 0 here and false in installing_market, so both keys are written
  // unless someone resets them.
  PutOptional(j, "gameType", s.gameType);
  PutOptional(j, "installing_market", s.installing_market);
  PutOptional(j, "last_modify_utc_ms", s.last_modify_utc_ms);
  PutOptional(j, "source", s.source);
  PutOptional(j, "code", s.code);
  PutOptional(j, "new_code", s.new_code);
  PutOptional(j, "notify_source", s.notify_source);
  PutOptional(j, "recommend_id", s.recommend_id);
  PutOptional(j, "progress_info", s.progress_info);
  PutOptional(j, "first_launch", s.first_launch);
  PutOptional(j, "applet_report_info", s.applet_report_info);
  PutOptional(j, "from_source", s.from_source);
  PutOptional(j, "listening_source", s.listening_source);
  PutOptional(j, "engine_type", s.engine_type);
  PutOptional(j, "engineLength", s.engineLength);
  PutOptional(j, "apkLength", s.apkLength);
  PutOptional(j, "local_file_path", s.local_file_path);
  PutOptional(j, "local_file_md5", s.local_file_md5);
}

// Fields are assigned one after another, so a throw at a later key leaves the earlier ones already
// replaced.
void from_json(const nlohmann::json& j, ProgressInfo& p) {
  using namespace records_json;
  p.percent = Float(j.at("percent"));
  p.completed_length = Uint64(j.at("completed_length"));
  p.total_length = Uint64(j.at("total_length"));
  p.download_speed = Uint64(j.at("download_speed"));
}

void from_json(const nlohmann::json& j, AppletReportInfo& a) {
  using namespace records_json;
  // Cleared before the type test, so a value that is not an object, such as 5, yields an empty
  // record without an error and without the previous contents.
  a = AppletReportInfo{};
  if (!j.is_object()) return;
  Optional(j, "from_source", a.from_source, String);
  Optional(j, "zqgamead_id", a.zqgamead_id, String);
  Optional(j, "zqgamead_pos_id", a.zqgamead_pos_id, String);
  Optional(j, "zqgamead_scene_id", a.zqgamead_scene_id, String);
  Optional(j, "zqgamead_card_id", a.zqgamead_card_id, String);
  Optional(j, "is_zqgamead", a.is_zqgamead, Int32);
  Optional(j, "appname", a.appname, String);
}

void from_json(const nlohmann::json& j, AppInstallState& s) {
  using namespace records_json;
  AppInstallState out;
  out.pkgname = String(j.at("pkgname"));
  out.actualPkgname = String(j.at("actualPkgname"));
  // Percent and the lengths are texts in this record, unlike the numbers in ProgressInfo; a JSON
  // number here fails the read.
  out.percent = String(j.at("percent"));
  out.status = String(j.at("status"));
  out.completedLength = String(j.at("completedLength"));
  out.totalLength = String(j.at("totalLength"));
  out.downloadSpeed = String(j.at("downloadSpeed"));
  out.engineProgress = Bool(j.at("engineProgress"));
  Optional(j, "engine_name", out.engine_name, String);
  Optional(j, "gameType", out.gameType, Int32);
  Optional(j, "installing_market", out.installing_market, Bool);
  Optional(j, "last_modify_utc_ms", out.last_modify_utc_ms, Uint64);
  Optional(j, "source", out.source, String);
  Optional(j, "code", out.code, Int32);
  Optional(j, "new_code", out.new_code, Int32);
  Optional(j, "notify_source", out.notify_source, Int32);
  Optional(j, "recommend_id", out.recommend_id, String);
  // get builds a fresh ProgressInfo through the reader above, and an exception from it fails the
  // whole state.
  Optional(j, "progress_info", out.progress_info, [](const nlohmann::json& v) { return v.get<ProgressInfo>(); });
  Optional(j, "first_launch", out.first_launch, Bool);
  Optional(j, "applet_report_info", out.applet_report_info,
           [](const nlohmann::json& v) { return v.get<AppletReportInfo>(); });
  Optional(j, "from_source", out.from_source, String);
  Optional(j, "listening_source", out.listening_source, StringList);
  Optional(j, "engine_type", out.engine_type, Int32);
  Optional(j, "engineLength", out.engineLength, String);
  Optional(j, "apkLength", out.apkLength, String);
  Optional(j, "local_file_path", out.local_file_path, String);
  Optional(j, "local_file_md5", out.local_file_md5, String);
  // Reached only when every read has succeeded, so a throw leaves s unchanged.
  s = std::move(out);
}
