// The app-information request: what the web API knows about the Android app
// the build installs (the install folders' disk-space need among it).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::chrono::milliseconds kAppInfoTimeout{2000};

// Posts {"env_info", "pkg_name"} to the app-detail path (`limit` to connect,
// `limit` in all), repeats the post over the fallback transport (`fallback`
// in all; 0: that transport's default) when the libcurl transfer fails, and
// returns the reply's "data" as compact JSON text when its "code" is the
// number 0. None for an empty name (no request) and on every failure, which
// is logged. Blocks the calling thread until
// then, or until `stopped` (asked from other threads too; empty: never)
// answers true: that ends the transfer under way in either transport, and a
// stopped request is not repeated.
std::optional<std::string> RequestAppInfo(std::string_view app_id, std::chrono::milliseconds limit = kAppInfoTimeout,
                                          const std::function<bool()>& stopped = {},
                                          std::chrono::milliseconds fallback = std::chrono::milliseconds(0));
