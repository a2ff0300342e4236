// The record of a setup program that may outlive its run: what it names,
// how a later run tells that program from another with its pid, what it
// does with a record that is none of ours, and how its wait ends.
#include "src/impl/running_setup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "common/env/multi_inst.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process_stop.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace running_setup {
namespace {

using testing_support::ScopedRoot;

class RunningSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    auto started = testing_support::StartTestChild({"wait"});
    ASSERT_TRUE(started);
    child_.emplace(std::move(*started));
    ASSERT_EQ(child_->ReadLine(), "ready");
    const auto identity = IdentityOf(child_->process.pid());
    ASSERT_TRUE(identity);
    program_ = *identity;
  }
  void TearDown() override { platform::ResetProcessStopForTesting(); }

  // Ends the program and lets the test child's handle reap it.
  void EndProgram() {
    ASSERT_TRUE(child_->process.Kill());
    ASSERT_EQ(child_->process.Wait(std::chrono::seconds(60)), platform::process::WaitResult::kExited);
  }

  ScopedRoot root_;
  std::optional<testing_support::TestChild> child_;
  Identity program_;
};

TEST_F(RunningSetup, TheRecordNamesTheProgramUntilItIsSeenToEnd) {
  EXPECT_FALSE(Recorded());
  EXPECT_FALSE(Unfinished());
  ASSERT_TRUE(Record(program_));
  EXPECT_EQ(Recorded(), program_);
  EXPECT_EQ(Unfinished(), program_.pid);
  EXPECT_FALSE(program_.boot_id.empty());
  const auto held = OpenIfRunning(program_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pid(), program_.pid);

  EndProgram();
  EXPECT_FALSE(IdentityOf(program_.pid));
  EXPECT_FALSE(OpenIfRunning(program_));
  Forget(program_);
  EXPECT_FALSE(Recorded());
  EXPECT_FALSE(Unfinished());
  EXPECT_EQ(platform::fs::KindAt(RecordPath()), platform::fs::EntryKind::kNone);
}

// A pid is reused: a record whose start time or boot is not that of the
// process now holding the pid names a program that has ended.
TEST_F(RunningSetup, AnotherProcessWithTheRecordedPidIsNotTheProgram) {
  Identity later_start = program_;
  later_start.start_time += 1;
  Identity other_boot = program_;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  Identity no_such_pid = program_;
  no_such_pid.pid = 0x7FFFFFF0u;
  for (const Identity& recorded : {later_start, other_boot, no_such_pid}) {
    EXPECT_FALSE(OpenIfRunning(recorded)) << recorded.pid << " " << recorded.start_time << " " << recorded.boot_id;
  }
  EXPECT_TRUE(OpenIfRunning(program_));
}

// Forgetting another program (one this run never waited for) leaves the
// record of the one it names.
TEST_F(RunningSetup, ForgettingAnotherProgramKeepsTheRecord) {
  ASSERT_TRUE(Record(program_));
  Identity other = program_;
  other.start_time += 1;
  Forget(other);
  EXPECT_EQ(Recorded(), program_);
  EXPECT_EQ(Unfinished(), program_.pid);
}

// What stands at the record's place and is no record of ours names no
// program: it is set aside, so that it stops no later run either.
TEST_F(RunningSetup, WhatIsNoRecordIsSetAside) {
  const struct {
    const char* name;
    std::string text;  // empty: a folder stands there
  } cases[] = {
      {"not JSON", "pid 12"},
      {"no object", "[1,2,3]"},
      {"pid 0", R"({"boot_id":"","pid":0,"start_time":1})"},
      {"negative pid", R"({"boot_id":"","pid":-4,"start_time":1})"},
      {"pid beyond the kernel's", R"({"boot_id":"","pid":4294967295,"start_time":1})"},
      {"pid as text", R"({"boot_id":"","pid":"12","start_time":1})"},
      {"start time missing", R"({"boot_id":"","pid":12})"},
      {"a key more", R"({"boot_id":"","pid":12,"start_time":1,"x":0})"},
      {"boot id too long", R"({"boot_id":")" + std::string(65, 'a') + R"(","pid":12,"start_time":1})"},
      {"too large", R"({"boot_id":")" + std::string(5000, 'a') + R"(","pid":12,"start_time":1})"},
      {"a folder", ""},
  };
  const std::u16string path = RecordPath();
  const std::u16string folder = platform::winpath::Parent(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::fs::RemoveAll(folder) || !platform::fs::Exists(folder));
    ASSERT_TRUE(platform::fs::CreateDirectories(folder));
    if (c.text.empty()) {
      ASSERT_TRUE(platform::fs::CreateDirectories(path));
    } else {
      ASSERT_TRUE(platform::fs::WriteFileAtomic(path, c.text));
    }
    EXPECT_FALSE(Recorded());
    EXPECT_EQ(platform::fs::KindAt(path), platform::fs::EntryKind::kNone);
    EXPECT_EQ(platform::fs::ListDirectory(folder).size(), 1u);  // the set-aside copy
    // The place is free for the next record.
    ASSERT_TRUE(Record(program_));
    EXPECT_EQ(Recorded(), program_);
  }
}

// The wait ends when the program ends, on the process stop or the caller's
// own stop, or at its bound; a stop wins over an end.
TEST_F(RunningSetup, TheWaitEndsAtTheFirstOfItsEnds) {
  // Only a bound on a hang: every case ends well before it. The waits that
  // a stop or an end must end are bounded at twice that, so that a wait
  // that misses every release still fails the case within a minute.
  constexpr std::chrono::seconds kHang(30);
  constexpr std::chrono::milliseconds kLong = 2 * kHang;
  enum class Event { kNone, kEnd, kProcessStop, kCallersStop, kEndAndStop };
  const struct {
    const char* name;
    Event event;
    std::chrono::milliseconds limit;
    WaitEnd end;
  } cases[] = {
      {"the program ends", Event::kEnd, kLong, WaitEnd::kEnded},
      {"the process stop", Event::kProcessStop, kLong, WaitEnd::kStopped},
      {"the caller's stop", Event::kCallersStop, kLong, WaitEnd::kStopped},
      {"an end and a stop", Event::kEndAndStop, kLong, WaitEnd::kStopped},
      {"the bound", Event::kNone, std::chrono::milliseconds(20), WaitEnd::kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = testing_support::StartTestChild({"wait"});
    ASSERT_TRUE(child);
    ASSERT_EQ(child->ReadLine(), "ready");
    const auto identity = IdentityOf(child->process.pid());
    ASSERT_TRUE(identity);
    const auto held = OpenIfRunning(*identity);
    ASSERT_TRUE(held);
    std::atomic<bool> callers_stop{false};
    if (c.event == Event::kEndAndStop) {
      // Both before the wait looks: the stop is what it answers.
      ASSERT_TRUE(child->process.Kill());
      ASSERT_EQ(child->process.Wait(std::chrono::seconds(60)), platform::process::WaitResult::kExited);
      platform::RequestProcessStop();
    }
    auto waiting =
        std::async(std::launch::async, [&] { return WaitForEnd(*held, c.limit, [&] { return callers_stop.load(); }); });
    if (c.event == Event::kEnd) {
      ASSERT_TRUE(child->process.Kill());
    }
    if (c.event == Event::kProcessStop) platform::RequestProcessStop();
    if (c.event == Event::kCallersStop) callers_stop = true;
    const bool ended = waiting.wait_for(kHang) == std::future_status::ready;
    if (!ended) {
      // A wait that missed its end is let go by both of the others: the
      // caller's stop and the program's end, which is no stop, so a wait
      // that misses every stop still returns here and not at its limit.
      callers_stop = true;
      child->process.Kill();
    }
    ASSERT_TRUE(ended) << "the wait did not end within " << kHang.count() << " s";
    EXPECT_EQ(waiting.get(), c.end);
    platform::ResetProcessStopForTesting();
  }
}

}  // namespace
}  // namespace running_setup
