// Toasts against a notification service of the test's own (a private bus
// with testing/notify_peer on it), and without any.
#include "platform/desktop/toast.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/notify_bus.h"
#include "testing/scoped_root.h"

namespace {

TEST(Toast, ShownByTheNotificationService) {
  testing_support::ScopedRoot root;
  auto bus = testing_support::StartNotifyBus(root.path());
  ASSERT_TRUE(bus);
  ASSERT_TRUE(platform::toast::Initialize("岚舟拾贝匣安装器"));
  EXPECT_EQ(platform::toast::Show("岚舟开始下载", "请稍候"), 1u);
  const auto line = bus->service.ReadLine();
  ASSERT_TRUE(line);
  const nlohmann::json expected = {{"app_name", "岚舟拾贝匣安装器"},
                                   {"summary", "岚舟开始下载"},
                                   {"body", "请稍候"},
                                   {"timeout", platform::toast::kLongDurationMs}};
  EXPECT_EQ(nlohmann::json::parse(*line), expected);
}

// A service that answers id 0 has not shown the toast.
TEST(Toast, IdZeroIsNotShown) {
  testing_support::ScopedRoot root;
  auto bus = testing_support::StartNotifyBus(root.path(), {"--id", "0"});
  ASSERT_TRUE(bus);
  ASSERT_TRUE(platform::toast::Initialize("app"));
  EXPECT_EQ(platform::toast::Show("title", "body"), 0u);
  EXPECT_TRUE(bus->service.ReadLine());  // it was asked
}

TEST(Toast, NoBusIsAnAnswerNotAFailure) {
  testing_support::ScopedRoot root;
  testing_support::PointAtNoBus(root.path());
  EXPECT_FALSE(platform::toast::Initialize("app"));
  EXPECT_EQ(platform::toast::Show("title", "body"), 0u);
}

}  // namespace
