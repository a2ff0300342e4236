// Handler threads: counted, finished ones joined as new ones start, every
// one waited for by JoinAll, a throwing handler contained, and a handler
// that closes the endpoint itself not waiting for itself.
#include "common/ipc/handler_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ipc {
namespace {

TEST(HandlerThreads, JoinAllWaitsForRunningHandlers) {
  HandlerThreads threads;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.Start([&, released] {
      released.wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(threads.Start([] { throw std::runtime_error("handler failed"); }));
  EXPECT_EQ(threads.count(), 4u);
  std::thread joiner([&] {
    threads.JoinAll();
    EXPECT_EQ(finished.load(), 3);  // nothing left running once JoinAll returns
  });
  go.set_value();
  joiner.join();
  EXPECT_EQ(threads.count(), 0u);
}

TEST(HandlerThreads, FinishedThreadsAreJoinedAsNewOnesStart) {
  HandlerThreads threads;
  for (int i = 0; i < 50; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    ASSERT_TRUE(threads.Start([done] { done->set_value(); }));
    f.wait();
  }
  // Each start joined the ones that had ended; at most the last few remain.
  EXPECT_LT(threads.count(), 50u);
  threads.JoinAll();
  EXPECT_EQ(threads.count(), 0u);
}

TEST(HandlerThreads, AHandlerMayCloseTheEndpointItself) {
  auto threads = std::make_unique<HandlerThreads>();
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  HandlerThreads* raw = threads.get();
  ASSERT_TRUE(threads->Start([raw, done] {
    raw->JoinAll();  // its own thread is let go, not joined
    done->set_value();
  }));
  f.wait();
  threads->JoinAll();
  EXPECT_EQ(threads->count(), 0u);
}

}  // namespace
}  // namespace ipc
