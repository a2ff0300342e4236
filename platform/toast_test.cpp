// Toasts against a notification service of the test's own (a private bus
// with testing/notify_peer on it), and without any.
#include "platform/toast.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

using testing_support::StartTestChild;

TEST(Toast, ShownByTheNotificationService) {
  testing_support::ScopedRoot root;
  // The daemon prints its address on descriptor 1, its standard output, where ReadLine below picks
  // it up. The socket lies under the scoped root, apart from the desktop's own bus.
  auto bus = StartTestChild({"--session", "--nofork", "--print-address=1",
                             "--address=unix:path=" + (root.path() / "bus").string()},
                            "/usr/bin/dbus-daemon");
  ASSERT_TRUE(bus);
  const auto address = bus->ReadLine();
  ASSERT_TRUE(address && !address->empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  auto service = StartTestChild({}, std::filesystem::path(NUVAREL_BIN_DIR) / "notify_peer");
  ASSERT_TRUE(service);
  // Waits until the service reports itself ready; a toast sent earlier could find nobody to show
  // it.
  ASSERT_EQ(service->ReadLine(), "ready");

  const platform::toast::Result result = platform::toast::Show("NuvarelInstaller", "岚舟开始下载", "请稍候");
  EXPECT_TRUE(result.shown) << result.error;
  EXPECT_EQ(result.error, "");
  const auto line = service->ReadLine();
  ASSERT_TRUE(line);
  // The service's line is compared as parsed JSON, so key order and spacing do not matter.
  const nlohmann::json expected = {
      {"app_name", "NuvarelInstaller"}, {"summary", "岚舟开始下载"}, {"body", "请稍候"}};
  EXPECT_EQ(nlohmann::json::parse(*line), expected);
}

// The address names a socket that nothing in this test creates, so there is no bus to reach. Show
// must return with a reason.
TEST(Toast, NoServiceIsAnAnswerNotAFailure) {
  testing_support::ScopedRoot root;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root.path() / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  const platform::toast::Result result = platform::toast::Show("NuvarelInstaller", "title", "body");
  EXPECT_FALSE(result.shown);
  EXPECT_NE(result.error, "");
}

}  // namespace
