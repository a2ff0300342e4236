// A notification service of the test's own: a private session bus
// (dbus-daemon on a socket in the test's root) with testing/notify_peer
// owning org.freedesktop.Notifications on it. Starting it points
// DBUS_SESSION_BUS_ADDRESS of this process at that bus.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_child.h"

namespace testing_support {

struct NotifyBus {
  TestChild bus;
  // Reads one line per notification it was asked to show (notify_peer's
  // JSON line).
  TestChild service;
};

// Starts the bus in `folder` and the service with `service_args`; nullopt
// (with a test failure) when either does not come up.
std::optional<NotifyBus> StartNotifyBus(const std::filesystem::path& folder,
                                        const std::vector<std::string>& service_args = {});

// Points DBUS_SESSION_BUS_ADDRESS at a socket in `folder` that nobody
// listens on and unsets DISPLAY: no bus at all.
void PointAtNoBus(const std::filesystem::path& folder);

}  // namespace testing_support
