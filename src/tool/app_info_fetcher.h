// The app-information request: what the web API knows about the Android app
// the build installs (the install folders' disk-space need among it).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::chrono::milliseconds kAppInfoTimeout{2000};

// Posts {"env_info", "pkg_name"} to the app-detail path (`limit` to connect,
// `limit` in all), repeats the post over the fallback transport when the
// libcurl transfer fails (not when the thread's ScopedAbortCheck stopped
// it), and returns the reply's "data" as compact JSON
// text when its "code" is the number 0. None for an empty name (no request)
// and on every failure, which is logged. Blocks the calling thread.
std::optional<std::string> RequestAppInfo(std::string_view app_id,
                                          std::chrono::milliseconds limit = kAppInfoTimeout);
