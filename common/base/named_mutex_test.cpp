#include "common/base/named_mutex.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace base {
namespace {

using testing_support::StartTestChild;
using Names = std::vector<std::string>;

TEST(NamedMutexTest, AcquireAnswersWhetherTheMutexAlreadyExisted) {
  testing_support::ScopedRoot root;
  EXPECT_FALSE(AcquireNamedMutex("step", true));  // fresh: this call holds it
  EXPECT_EQ(HeldMutexNames(), Names{"Global\\step"});
  EXPECT_TRUE(AcquireNamedMutex("step", true));  // exists: held by us
  EXPECT_EQ(HeldMutexNames(), Names{"Global\\step"});

  EXPECT_FALSE(AcquireNamedMutex("step", false));  // the session's own is another mutex
  EXPECT_EQ(HeldMutexNames(), (Names{"Global\\step", "step"}));

  EXPECT_TRUE(ReleaseNamedMutex("step", true));
  EXPECT_FALSE(ReleaseNamedMutex("step", true));
  EXPECT_FALSE(ReleaseNamedMutex("never", false));
  EXPECT_EQ(HeldMutexNames(), Names{"step"});
  EXPECT_FALSE(AcquireNamedMutex("step", true));  // nobody holds it: created anew
}

TEST(NamedMutexTest, AnotherProcessHoldsItUntilItIsKilled) {
  testing_support::ScopedRoot root;
  auto holder = StartTestChild({"hold-mutex", "NuvarelInstaller.exe", "1"});
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->ReadLine(), "acquired");

  EXPECT_EQ(TryAcquireNamedMutex("NuvarelInstaller.exe", true), NamedMutexResult::kAlreadyExists);
  EXPECT_TRUE(AcquireInstallerMutex(5, 0, false));  // any action but download-only: always Global
  EXPECT_TRUE(HeldMutexNames().empty());
  // Same name, Local namespace: not the one the other process holds.
  EXPECT_FALSE(AcquireNamedMutex("NuvarelInstaller.exe", false));
  EXPECT_TRUE(ReleaseNamedMutex("NuvarelInstaller.exe", false));

  ASSERT_TRUE(holder->process.Kill());
  ASSERT_EQ(holder->process.Wait(std::chrono::seconds(60)), platform::process::WaitResult::kExited);
  EXPECT_FALSE(AcquireInstallerMutex(5, 0, false));
  EXPECT_EQ(HeldMutexNames(), Names{"Global\\NuvarelInstaller.exe"});

  // Now we hold it: a new process finds it taken.
  auto second = StartTestChild({"hold-mutex", "NuvarelInstaller.exe", "1"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ReadLine(), "exists");
}

TEST(NamedMutexTest, ChildrenDoNotInheritAHeldMutex) {
  testing_support::ScopedRoot root;
  ASSERT_FALSE(AcquireNamedMutex("installing", true));
  auto child = StartTestChild({"wait"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->ReadLine(), "ready");
  ASSERT_TRUE(ReleaseNamedMutex("installing", true));
  // The child still runs, yet the mutex is free.
  auto taker = StartTestChild({"hold-mutex", "installing", "1"});
  ASSERT_TRUE(taker);
  EXPECT_EQ(taker->ReadLine(), "acquired");
}

TEST(NamedMutexTest, AMutexThatCannotBeCreatedIsNotTaken) {
  struct Case {
    const char* what;
    const char* name;
    void (*spoil)(const std::filesystem::path& root);
  };
  const Case cases[] = {
      {"kernel folder is a file", "m",
       [](const std::filesystem::path& r) { testing_support::WriteHostFile(r / "kernel", "x"); }},
      // (A link or a FIFO at the lock file itself is set aside and a fresh
      // lock file made: the layer's own tests cover that.)
      {"namespace folder is a file", "m",
       [](const std::filesystem::path& r) {
         std::filesystem::create_directories(r / "kernel");
         std::filesystem::permissions(r / "kernel", std::filesystem::perms::owner_all);
         testing_support::WriteHostFile(r / "kernel" / "Global", "x");
       }},
      {"name holds a separator", "a/b", [](const std::filesystem::path&) {}},
  };
  // The helpers report through their results; logging is their callers'.
  testing_support::ScopedRoot log_root;
  Logger::GetInstance()->Start("mutex_test", std::ios_base::trunc);
  for (const auto& c : cases) {
    testing_support::ScopedRoot root;
    c.spoil(root.path());
    int error = 0;
    EXPECT_EQ(TryAcquireNamedMutex(c.name, true, &error), NamedMutexResult::kFailed) << c.what;
    EXPECT_NE(error, 0) << c.what;
    // Callers that only ask "did we get it?" must not run on as if they had.
    EXPECT_TRUE(AcquireNamedMutex(c.name, true)) << c.what;
    EXPECT_TRUE(HeldMutexNames().empty()) << c.what;
    EXPECT_FALSE(ReleaseNamedMutex(c.name, true)) << c.what;
  }
  Logger::GetInstance()->Stop();
  const std::string log = testing_support::ReadHostFile(*platform::fs::ToHostPath(Logger::GetInstance()->log_path()));
  EXPECT_NE(log.find("log end"), std::string::npos);
  EXPECT_EQ(log.find("mutex"), std::string::npos) << log;
}

TEST(InstallerMutexTest, NameFollowsTheInstallAction) {
  struct Case {
    uint64_t channel;
    int32_t action;
    bool global;
    const char* full;
  };
  const Case cases[] = {
      {18446744073709551615ull, 1, true, "Global\\NuvarelInstaller.exe-18446744073709551615"},
      {42, 1, false, "NuvarelInstaller.exe-42"},
      {42, 0, false, "Global\\NuvarelInstaller.exe"},
      {42, 2, true, "Global\\NuvarelInstaller.exe"},
  };
  testing_support::ScopedRoot root;
  for (const auto& c : cases) {
    EXPECT_EQ(InstallerMutexFullName(c.channel, c.action, c.global), c.full);
    EXPECT_FALSE(AcquireInstallerMutex(c.channel, c.action, c.global)) << c.full;
    EXPECT_EQ(HeldMutexNames(), Names{c.full});
    EXPECT_TRUE(ReleaseInstallerMutex(c.channel, c.action, c.global)) << c.full;
  }
}

}  // namespace
}  // namespace base
