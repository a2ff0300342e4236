/*
 * Brings up a private D-Bus session bus and then a notification service on it, reading a line from
 * each child before going on. The bus address has to come first: the service finds the bus through
 * the environment variable set from it.
 */
#include "testing/notify_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

std::optional<NotifyBus> StartNotifyBus(const std::filesystem::path& folder,
                                        const std::vector<std::string>& service_args) {
  // The 1 is a descriptor number: the address goes to stdout.
  auto bus =
      StartTestChild({"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (folder / "bus").string()},
                     "/usr/bin/dbus-daemon");
  if (!bus) {
    ADD_FAILURE() << "dbus-daemon did not start";
    return std::nullopt;
  }
  const auto address = bus->ReadLine();
  if (!address || address->empty()) {
    ADD_FAILURE() << "dbus-daemon printed no address";
    return std::nullopt;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  auto service = StartTestChild(service_args, std::filesystem::path(NUVAREL_BIN_DIR) / "notify_peer");
  if (!service || service->ReadLine() != "ready") {
    ADD_FAILURE() << "notify_peer did not take the service's name";
    return std::nullopt;
  }
  // Both children move to the caller, whose NotifyBus now owns them.
  return NotifyBus{std::move(*bus), std::move(*service)};
}

void PointAtNoBus(const std::filesystem::path& folder) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
}

}  // namespace testing_support
