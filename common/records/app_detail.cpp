/*
 * Converts the app description to and from JSON. The reader fills a local record and moves it out
 * only after every key has passed, so a throw leaves the caller's record as it was.
 */
#include "common/records/app_detail.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

namespace {

// Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7; other values go to the shared
// Int32 reader.
int32_t GameType(const nlohmann::json& v) {
  if (v.is_number_float()) {
    // Converting a float that int32 cannot hold is undefined: refuse it.
    const double d = std::trunc(v.get<double>());
    // The range is tested after the cut, so 2147483647.5 still passes as 2147483647. NaN needs the
    // isfinite test because both comparisons are false for it.
    if (!std::isfinite(d) || d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) {
      throw nlohmann::json::out_of_range::create(406, "game_type out of range", &v);
    }
    return static_cast<int32_t>(d);
  }
  return records_json::Int32(v);
}

}  // namespace

void to_json(nlohmann::json& j, const AppDetail& d) {
  j = nlohmann::json::object();
  j["pkg_name"] = d.pkg_name;
  j["app_name"] = d.app_name;
  j["icon"] = d.icon;
  j["downloader_icon"] = d.downloader_icon;
  j["game_type"] = d.game_type;
  if (d.developer) j["developer"] = *d.developer;
  if (d.size) j["size"] = *d.size;
  if (d.editor_intro) j["editor_intro"] = *d.editor_intro;
}

void from_json(const nlohmann::json& j, AppDetail& d) {
  using namespace records_json;
  Checked(j, j.is_object(), "object");
  AppDetail out;
  out.pkg_name = String(j.at("pkg_name"));
  out.app_name = String(j.at("app_name"));
  out.icon = String(j.at("icon"));
  out.downloader_icon = String(j.at("downloader_icon"));
  out.game_type = GameType(j.at("game_type"));
  Optional(j, "developer", out.developer, String);
  Optional(j, "size", out.size, String);
  Optional(j, "editor_intro", out.editor_intro, String);
  d = std::move(out);
}
