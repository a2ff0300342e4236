// The description of an Android app that the start page shows: names, icons,
// game type and a few optional texts, as the web API's app-detail reply and
// the settings database's cache row hold it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;  // picture url
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;
  std::optional<std::string> size;
  std::optional<std::string> editor_intro;
  bool operator==(const AppDetail&) const = default;
};

// The five required keys, and each optional one only when set.
void to_json(nlohmann::json& j, const AppDetail& detail);
// Throws the JSON library's error for a value that is not an object, a
// missing required key or a value of the wrong kind. "game_type" may be any
// JSON number (a fraction is cut toward zero; a fractional value beyond 32
// bits fails).
void from_json(const nlohmann::json& j, AppDetail& detail);
