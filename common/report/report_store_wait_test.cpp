// The reporting SDK's event store, held by another program, as the program
// sets the SDK up: its wait is named as the program's own held stores are,
// and the process stop ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/storage/storage.h"
#include "platform/process/process_stop.h"
#include "platform/store/sqlite_busy.h"
#include "testing/lock_waits_told.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace {

using namespace std::chrono_literals;

// A test's bound for a call that must return; never reached when it passes.
constexpr auto kDeadline = 30s;

// A write to the store waits for another program's write transaction, far
// longer than the test's bound: past a second the program's lock-wait
// handler names the store, and the process stop then ends the wait, the
// write failing while the store is still held.
TEST(ReportStore, AHeldStoreIsNamedAsTheProgramsAndTheProcessStopEndsItsWait) {
  testing_support::ScopedRoot root;
  testing_support::LockWaitsTold waits;
  std::filesystem::create_directories(root.path() / "run");
  std::filesystem::create_directories(root.path() / "db");
  RequestStorage::Hooks hooks = RequestStorage::DefaultHooks();
  hooks.runtime_folder = (root.path() / "run").string();
  hooks.lock_wait = 10min;
  RequestStorage store(hooks);
  FarselConfig config;
  config.app_key = "KEY";
  const std::string folder = (root.path() / "db").string();
  ASSERT_TRUE(store.Init(folder, config));
  const std::string path = RequestStorage::GetDbFilePath(folder, "KEY");
  auto holder = testing_support::StartTestChild({"hold-sqlite", path});
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "held");

  auto written = std::async(std::launch::async, [&] {
    return store.RecordRequest(FarselRequest("e", Farsel::ParamMap{{"event_code", "e"}}), 0, nullptr);
  });
  const bool named = testing_support::WaitUntil([&] { return !waits.told().empty(); }, kDeadline);
  platform::RequestProcessStop();
  const bool returned = written.wait_for(kDeadline) == std::future_status::ready;
  const bool still_held = holder->process.IsRunning();
  // Let go in any case: a write that still waits would hold the test.
  holder->process.Kill();
  ASSERT_EQ(holder->process.Wait(kDeadline), platform::process::WaitResult::kExited);
  waits.Restore();
  platform::ResetProcessStopForTesting();
  EXPECT_TRUE(named) << "the held store was not named";
  ASSERT_TRUE(returned) << "the wait went on after the process stop";
  EXPECT_TRUE(still_held) << "the lock went before the write gave up";
  EXPECT_FALSE(written.get());
  const auto told = waits.told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, path);
  EXPECT_EQ(told[0].second, 10min);
}

}  // namespace
