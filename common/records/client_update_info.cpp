/*
 * Converts the engine's component list to and from JSON, with each list entry going through
 * Component's own overloads.
 */
#include "common/records/client_update_info.h"

#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

namespace data {

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json::object();
  j["size"] = c.size;
  j["type"] = c.type;
  j["name"] = c.name;
  j["url"] = c.url;
  j["md5"] = c.md5;
  j["version"] = c.version;
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  // Set even when there are no components, so that the key is written as [], which the reader
  // requires.
  j["components"] = nlohmann::json::array();
  for (const Component& c : info.components) j["components"].push_back(c);
}

void from_json(const nlohmann::json& j, Component& c) {
  using namespace records_json;
  c.size = Uint64(j.at("size"));
  c.type = Int32(j.at("type"));
  c.name = String(j.at("name"));
  c.url = String(j.at("url"));
  c.md5 = String(j.at("md5"));
  c.version = String(j.at("version"));
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  using namespace records_json;
  info.version = String(j.at("version"));
  // A reused record must not keep the experiment id of an earlier read.
  info.exp_id.reset();
  Optional(j, "exp_id", info.exp_id, String);
  const nlohmann::json& list = j.at("components");
  // Iterating a JSON object would visit its values, so without this test an object of components
  // would pass as a list.
  Checked(list, list.is_array(), "array");
  info.components.clear();
  for (const nlohmann::json& item : list) info.components.push_back(item.get<Component>());
}

}  // namespace data
