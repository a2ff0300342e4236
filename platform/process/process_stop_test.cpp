/*
 * Drives the process-wide stop through its flag, descriptor, timed wait and callbacks. The stop
 * stays requested once raised and is shared by the tests here, so the fixture takes it back after
 * each one. Helper threads let a wait or a removal overlap the request.
 */
#include "platform/process/process_stop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

class ProcessStop : public ::testing::Test {
 protected:
  void TearDown() override { platform::ResetProcessStopForTesting(); }
};

// A timeout of 0 only polls the present state.
bool FdReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(ProcessStop, AWaitBegunBeforeTheStopEndsWithIt) {
  ASSERT_FALSE(platform::ProcessStopRequested());
  ASSERT_FALSE(FdReadable(platform::ProcessStopFd(), 0));
  std::atomic<bool> stopped{false};
  // Whether the thread reaches the wait before or after the request, it must return true.
  std::thread waiter([&] { stopped = platform::WaitForProcessStop(10min); });
  platform::RequestProcessStop();
  waiter.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(platform::ProcessStopRequested());
  // The descriptor stays readable for every later poll.
  EXPECT_TRUE(FdReadable(platform::ProcessStopFd(), 0));
  EXPECT_TRUE(FdReadable(platform::ProcessStopFd(), 0));
}

TEST_F(ProcessStop, CallbacksRunOnceAndALateOneAtOnce) {
  int calls = 0;
  int removed_calls = 0;
  platform::ScopedProcessStopCallback kept([&] { ++calls; });
  const auto removed = platform::AddProcessStopCallback([&] { ++removed_calls; });
  platform::RemoveProcessStopCallback(removed);
  platform::RequestProcessStop();
  platform::RequestProcessStop();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  // With the stop already requested, the constructor itself makes the call.
  platform::ScopedProcessStopCallback after([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST_F(ProcessStop, ACallbackMayRemoveItselfAndRemovingWaitsForARunningCall) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  platform::ProcessStopCallbackId self = 0;
  self = platform::AddProcessStopCallback([&] {
    platform::RemoveProcessStopCallback(self);  // must not wait for itself
  });
  // Callbacks run in ascending id order, so entering this one proves the self-removal above
  // returned.
  const auto slow = platform::AddProcessStopCallback([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread stopper([] { platform::RequestProcessStop(); });
  while (!entered) std::this_thread::yield();
  std::thread remover([&] {
    platform::RemoveProcessStopCallback(slow);
    // Had the removal returned during the call, finished could still be false here.
    EXPECT_TRUE(finished);
  });
  release = true;
  remover.join();
  stopper.join();
}

}  // namespace
