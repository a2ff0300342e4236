// Strict readers for the records' JSON: a key must hold the stated JSON type
// or the read throws the JSON library's type_error (nlohmann would otherwise
// turn true into 1 or 1.5 into 1 silently, and a number out of the target's
// range into undefined behaviour). Integers are read only from JSON numbers
// that are whole and fit, whatever their notation (7, 7.0, 7e0); a fraction
// or a value out of range is refused, never rounded or cut.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace records_json {

inline const nlohmann::json& Checked(const nlohmann::json& v, bool ok, const char* what) {
  if (!ok) {
    throw nlohmann::json::type_error::create(302, std::string("type must be ") + what + ", but is " + v.type_name(),
                                             &v);
  }
  return v;
}

inline std::string String(const nlohmann::json& v) { return Checked(v, v.is_string(), "string").get<std::string>(); }
inline bool Bool(const nlohmann::json& v) { return Checked(v, v.is_boolean(), "boolean").get<bool>(); }

// A JSON number that T holds exactly: an integer, or a float that is whole
// (the web API writes some numbers as 1.0e8). A fraction, a bool, or a value
// out of T's range throws.
template <typename T>
T Integer(const nlohmann::json& v) {
  Checked(v, v.is_number(), "integer");
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // T's bounds as doubles: min is exact (0 or a power of two); max + 1 is
    // the power of two just past it, where max itself may not be exact.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double past_high = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (std::isfinite(d) && d == std::trunc(d) && d >= low && d < past_high) return static_cast<T>(d);
    if (std::isfinite(d) && d != std::trunc(d)) {
      throw nlohmann::json::type_error::create(302, "type must be integer, but is a fraction: " + v.dump(), &v);
    }
  } else if (v.is_number_unsigned()) {
    // The parser stores non-negative integers unsigned, negative ones signed.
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
