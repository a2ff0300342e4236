// Shutdown with an install thread that outlives its wait: the process ends
// at once, unfinished, with the result the job stored, else as stopped
// (102). Each case runs in a process of its own, which ends.
#include "src/boot/initialize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "src/global_config.h"
#include "src/impl/inst_error_code.h"
#include "src/impl/install_thread.h"
#include "testing/scoped_root.h"

namespace {

// Starts an install thread that never ends, after the job stored `stored`
// (or nothing), then shuts down with a wait of a millisecond.
[[noreturn]] void ShutDownWithAThreadLeft(std::optional<int32_t> stored) {
  auto never = std::make_shared<std::promise<void>>();
  auto ready = std::make_shared<std::promise<void>>();
  install_thread::Start(never, [never, ready, stored] {
    if (stored) GlobalConfig::GetInstance().SetRunResult(static_cast<InstErrorCode>(*stored));
    ready->set_value();
    never->get_future().wait();
  });
  ready->get_future().wait();
  boot::Uninitialize(std::chrono::milliseconds(1));
  std::_Exit(200);  // not reached: shutdown ends the process
}

TEST(Shutdown, AnInstallThreadLeftRunningEndsTheRunWithItsResultElseAsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::ScopedRoot root;
  const struct {
    const char* name;
    std::optional<int32_t> stored;
    int code;
  } cases[] = {
      {"nothing stored", std::nullopt, kInstCancelled},
      {"a success stored", kInstSuccess, kInstSuccess},
      {"a failure stored", kInstMd5, kInstMd5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ShutDownWithAThreadLeft(c.stored), ::testing::ExitedWithCode(c.code), "");
  }
}

}  // namespace
