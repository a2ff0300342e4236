// The app's details from the web API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The compact "data" member of the app-detail reply for the app id; none
// when no reply came. Blocks the calling thread.
//
// The app-detail request comes with the install engine; until then there is
// no app information and callers use their defaults.
std::optional<std::string> RequestAppInfo(std::string_view app_id);
