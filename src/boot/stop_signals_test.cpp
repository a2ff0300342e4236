// The run's stop signals inside one process: a signal caught before there is
// a handler waits for it (and is asked for meanwhile through StopRequested),
// a signal the parent set to be ignored stays ignored, and the actions from
// before come back afterwards (or the signals are ignored, for the program's
// own end).
#include "src/boot/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "testing/wait_until.h"

namespace {

void* ActionOf(int signal) {
  struct sigaction sa {};
  ::sigaction(signal, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

void SetAction(int signal, void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signal, &sa, nullptr);
}

extern "C" void OwnHandler(int) {}

TEST(StopSignals, ASignalBeforeTheHandlerIsHandedToIt) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    SetAction(sig, SIG_DFL);  // whatever the test's parent left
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

// A hang-up that the parent set to be ignored (nohup) is not a stop: the
// watcher sees the later SIGTERM alone. At the end each signal gets the
// action it had before, or, for the program's own end, is ignored, so that
// a signal in its last moments leaves its exit code alone.
TEST(StopSignals, AnIgnoredSignalStaysIgnoredAndTheOldActionsComeBack) {
  const struct {
    const char* name;
    boot::StopSignals::AtEnd at_end;
    void* term_after;
    void* int_after;
  } cases[] = {
      {"restore", boot::StopSignals::AtEnd::kRestore, reinterpret_cast<void*>(SIG_DFL),
       reinterpret_cast<void*>(&OwnHandler)},
      {"ignore", boot::StopSignals::AtEnd::kIgnore, reinterpret_cast<void*>(SIG_IGN), reinterpret_cast<void*>(SIG_IGN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAction(SIGHUP, SIG_IGN);
    SetAction(SIGINT, &OwnHandler);
    SetAction(SIGTERM, SIG_DFL);
    std::mutex mutex;
    std::vector<int> seen;
    std::promise<void> term;
    {
      boot::StopSignals signals(c.at_end);
      EXPECT_EQ(ActionOf(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
      signals.OnStop([&](int signal) {
        std::lock_guard lock(mutex);
        seen.push_back(signal);
        if (signal == SIGTERM) term.set_value();
      });
      // Each reaches the pipe, when caught, before raise returns: a caught
      // hang-up would be read before the SIGTERM.
      ASSERT_EQ(::raise(SIGHUP), 0);
      ASSERT_EQ(::raise(SIGTERM), 0);
      ASSERT_EQ(term.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    }
    EXPECT_EQ(seen, std::vector<int>{SIGTERM});  // the watcher has ended
    EXPECT_EQ(ActionOf(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
    EXPECT_EQ(ActionOf(SIGTERM), c.term_after);
    EXPECT_EQ(ActionOf(SIGINT), c.int_after);
  }
  SetAction(SIGHUP, SIG_DFL);
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
}

}  // namespace
