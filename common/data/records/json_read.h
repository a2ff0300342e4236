// Strict readers for the records' JSON: a key must hold the stated JSON type
// or the read throws the JSON library's type_error (nlohmann would otherwise
// turn true into 1 or 1.5 into 1 silently, and a number out of the target's
// range into undefined behaviour). Integers are read only from JSON integers
// that fit; the readers never convert.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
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

// A JSON integer that T holds exactly; a float (even 2.0), a bool or an
// integer out of T's range throws.
template <typename T>
T Integer(const nlohmann::json& v) {
  Checked(v, v.is_number_integer(), "integer");
  // The parser stores non-negative integers unsigned, negative ones signed.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else {
    const auto i = v.get<int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(i);
      }
    }
  }
  throw nlohmann::json::out_of_range::create(406, "integer out of range: " + v.dump(), &v);
}
inline int32_t Int32(const nlohmann::json& v) { return Integer<int32_t>(v); }
inline uint64_t Uint64(const nlohmann::json& v) { return Integer<uint64_t>(v); }
// Any JSON number a float holds (integers are rounded to the nearest float).
inline float Float(const nlohmann::json& v) {
  const double d = Checked(v, v.is_number(), "number").get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw nlohmann::json::out_of_range::create(406, "number out of range: " + v.dump(), &v);
  }
  return static_cast<float>(d);
}

// Reads j[key] with `read` when the key is present.
template <typename T, typename Read>
void Optional(const nlohmann::json& j, const char* key, std::optional<T>& out, Read read) {
  if (const auto it = j.find(key); it != j.end()) out = read(*it);
}

}  // namespace records_json
