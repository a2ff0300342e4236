// Strict readers for the records' JSON: a key must hold the stated JSON type
// or the read throws the JSON library's type_error (nlohmann would otherwise
// turn true into 1 or 1.5 into 1 silently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace records_json {

inline const nlohmann::json& Checked(const nlohmann::json& v, bool ok, const char* what) {
  if (!ok) {
    throw nlohmann::json::type_error::create(302, std::string("type must be ") + what + ", but is " +
                                                      v.type_name(), &v);
  }
  return v;
}

inline std::string String(const nlohmann::json& v) {
  return Checked(v, v.is_string(), "string").get<std::string>();
}
inline bool Bool(const nlohmann::json& v) { return Checked(v, v.is_boolean(), "boolean").get<bool>(); }
inline int32_t Int32(const nlohmann::json& v) {
  return Checked(v, v.is_number(), "number").get<int32_t>();
}
inline uint64_t Uint64(const nlohmann::json& v) {
  return Checked(v, v.is_number(), "number").get<uint64_t>();
}
inline float Float(const nlohmann::json& v) { return Checked(v, v.is_number(), "number").get<float>(); }

// Reads j[key] with `read` when the key is present.
template <typename T, typename Read>
void Optional(const nlohmann::json& j, const char* key, std::optional<T>& out, Read read) {
  if (const auto it = j.find(key); it != j.end()) out = read(*it);
}

}  // namespace records_json
