// Waits for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Looks at the condition every `poll` until it holds (true) or `timeout` has
// passed (false). The timeout is only a bound for a test that fails: pass one
// far beyond what the awaited event takes on a busy machine.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testing_support
