/*
 * Checks the retry loop by counting calls and recording the waits it asks for, so the table runs
 * without real sleeping; one further test measures the default sleeper against the steady clock.
 */
#include "common/base/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(Retry, CallsUntilSuccessAndWaitsAfterEachFailure) {
  struct {
    int32_t count, interval, succeed_on;  // 0: never
    bool result;
    int calls;
    // One wait per failed call: 15 attempts that succeed on the last leave 14 waits, and an
    // interval of 0 or -5 leaves none.
    std::vector<int> waits_ms;
  } cases[] = {
      {3, 500, 0, false, 3, {500, 500, 500}},
      {3, 500, 1, true, 1, {}},
      {3, 500, 2, true, 2, {500}},
      {15, 2000, 15, true, 15, std::vector<int>(14, 2000)},
      {3, 0, 0, false, 3, {}},
      {3, -5, 0, false, 3, {}},
      {0, 500, 1, false, 0, {}},
      {-1, 500, 1, false, 0, {}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<int> waits;
    const bool result = Retry([&] { return ++calls == c.succeed_on; }, c.count, c.interval,
                              [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(result, c.result) << c.count << "/" << c.succeed_on;
    EXPECT_EQ(calls, c.calls) << c.count << "/" << c.succeed_on;
    EXPECT_EQ(waits, c.waits_ms) << c.count << "/" << c.succeed_on;
  }
}

TEST(Retry, EmptyCallableIsAFailure) { EXPECT_FALSE(Retry(nullptr, 3, 0)); }

TEST(Retry, DefaultSleeperWaitsOnTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Retry([] { return false; }, 2, 5));
  // Two failures at 5 ms each, the last one waiting too, give at least 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace base
