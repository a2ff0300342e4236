// The engine's component list as the web API sends it and the OEM table keeps
// it: the engine version, an optional experiment id and one entry per
// component archive.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace data {

struct Component {
  uint64_t size = 0;  // archive size in bytes
  int32_t type = 0;   // the component's ComponentType number
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
  bool operator==(const Component&) const = default;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
  bool operator==(const ClientUpdateInfo&) const = default;
};

// Writers: every field; "exp_id" only when set.
void to_json(nlohmann::json& j, const Component& c);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);
// Readers: "size" and "type" must be numbers, the texts strings; "version"
// and "components" are required, "exp_id" is read when present. A missing
// key or a wrong type throws the JSON library's exception.
void from_json(const nlohmann::json& j, Component& c);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);

}  // namespace data
