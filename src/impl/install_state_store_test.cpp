// The install-state store's writes while another program holds its
// database: each write's wait past a second is named.
#include "src/impl/install_state_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/store/sqlite_busy.h"
#include "testing/lock_waits_told.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/wait_until.h"

namespace {

using namespace std::chrono_literals;

// A test's bound for a call that must return; never reached when it passes.
constexpr auto kDeadline = 30s;

// Each state written while another program holds the database waits for
// it, and each such wait that passes a second is named with the file's
// path and the wait's bound, not only the file's first: a run's later
// writes would otherwise each cost their wait with no word.
TEST(InstallStateStore, EachWriteThatWaitsForAHeldDatabaseIsNamed) {
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
  AppInstallState state;
  state.pkgname = "com.example.game";
  state.status = "paused";
  ASSERT_TRUE(StoreInstallState(state));
  const std::filesystem::path file = platform::fs::ToHostPath(GetInstallStatesDbPath()).value_or("");
  testing_support::LockWaitsTold waits;
  constexpr size_t kWrites = 2;
  for (size_t write = 1; write <= kWrites; ++write) {
    SCOPED_TRACE(write);
    auto holder = testing_support::StartTestChild({"hold-sqlite", file.string()});
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->ReadLine(), "held");
    auto stored = std::async(std::launch::async, [&] { return StoreInstallState(state); });
    // Named while it waits, or the write gave up unnamed.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return waits.told().size() >= write || stored.wait_for(0s) == std::future_status::ready; }, kDeadline));
    holder->process.Kill();
    ASSERT_EQ(holder->process.Wait(kDeadline), platform::process::WaitResult::kExited);
    ASSERT_EQ(stored.wait_for(kDeadline), std::future_status::ready);
    stored.get();
  }
  waits.Restore();
  const auto told = waits.told();
  ASSERT_EQ(told.size(), kWrites) << "a write's wait was not named";
  for (const auto& [path, limit] : told) {
    EXPECT_EQ(std::filesystem::path(path), file);
    EXPECT_EQ(limit, 5s);
  }
}

}  // namespace
