// Toast notifications: a short two-line message shown by the desktop's
// notification service (org.freedesktop.Notifications, through libnotify),
// in place of the Windows toast kit.
//
// Initialize sets the library up under an application name and asks the
// service for its identity: a machine without a session bus or without a
// notification service cannot show toasts, and answers false there. Show
// blocks for one round trip to the service. Both are thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::toast {

// How long a toast stays when the user does nothing (the toast kit's "long"
// duration).
inline constexpr int kLongDurationMs = 25000;

// Sets the library up under `app_name` (UTF-8; the first call's name stays
// for the process) and answers whether a notification service answers.
bool Initialize(std::string_view app_name);

// Shows `title` with `body` below it (UTF-8 texts) for kLongDurationMs;
// answers the id the service gave it, 0 when it was not shown.
uint32_t Show(std::string_view title, std::string_view body);

}  // namespace platform::toast
