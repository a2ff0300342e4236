#include "teemo/options.h"

#include <gtest/gtest.h>

#include <thread>

namespace teemo {
namespace {

TEST(EventTest, WaitReturnsTheFlag) {
  Event event(false);
  EXPECT_FALSE(event.wait(0));
  EXPECT_FALSE(event.wait(5));
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait(-1));  // woken by the other thread
  setter.join();
  EXPECT_TRUE(event.wait(100000));  // already set: at once
  event.reset();
  EXPECT_FALSE(event.isSet());
}

}  // namespace
}  // namespace teemo
