// Toast notifications: a short two-line message shown by the desktop's
// notification service (org.freedesktop.Notifications, through libnotify),
// in place of the Windows toast kit.
//
// The library is set up once per process, on first use, under the given
// application name. A machine without a session bus or without a
// notification service cannot show toasts: Show then answers the reason and
// nothing else happens. Show blocks for one round trip to the service.
#pragma once

#include <string>
#include <string_view>

namespace platform::toast {

struct Result {
  bool shown = false;
  std::string error;  // why it was not shown; empty when shown
};

// Shows `title` with `body` below it (UTF-8 texts). Thread-safe.
Result Show(std::string_view app_name, std::string_view title, std::string_view body);

}  // namespace platform::toast
