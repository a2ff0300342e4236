// The run's stop signals inside one process: a signal caught before there is
// a handler waits for it (and is asked for meanwhile through StopRequested),
// and the default actions come back afterwards.
#include "src/boot/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "testing/wait_until.h"

namespace {

void* ActionOf(int signal) {
  struct sigaction sa {};
  ::sigaction(signal, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

TEST(StopSignals, ASignalBeforeTheHandlerIsHandedToIt) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    {
      boot::StopSignals signals;
      EXPECT_FALSE(boot::StopRequested());
      ASSERT_EQ(::raise(sig), 0);  // the process goes on
      ASSERT_TRUE(testing_support::WaitUntil(boot::StopRequested, std::chrono::minutes(1)))
          << "the signal was not read";
      std::promise<int> caught;
      signals.OnStop([&caught](int signal) { caught.set_value(signal); });
      auto got = caught.get_future();
      ASSERT_EQ(got.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the signal was not handed over";
      EXPECT_EQ(got.get(), sig);
      EXPECT_NE(ActionOf(sig), reinterpret_cast<void*>(SIG_DFL));
    }
    EXPECT_EQ(ActionOf(sig), reinterpret_cast<void*>(SIG_DFL));
    EXPECT_FALSE(boot::StopRequested());
  }
}

}  // namespace
