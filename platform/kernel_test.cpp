#include "platform/kernel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/odd_files.h"
#include "testing/scoped_root.h"

namespace platform::kernel {
namespace {

struct NameCase {
  const char* full;
  bool valid;
  Namespace ns;
  const char* bare;
};

TEST(KernelObjectNameTest, SplitsNamespaceAndRefusesNamesThatAreNotOneFile) {
  const NameCase cases[] = {
      {"Global\\NuvarelInstaller.exe", true, Namespace::kGlobal, "NuvarelInstaller.exe"},
      {"Local\\x", true, Namespace::kLocal, "x"},
      {"NuvarelInstaller.exe-12", true, Namespace::kLocal, "NuvarelInstaller.exe-12"},
      {"global\\x", false, Namespace::kLocal, ""},  // prefixes are case-sensitive: '\' stays in the name
      {"Global\\", false, Namespace::kGlobal, ""},
      {"", false, Namespace::kLocal, ""},
      {"Global\\a/b", false, Namespace::kGlobal, ""},
      {"Global\\..", false, Namespace::kGlobal, ""},
      {"Local\\Global\\x", false, Namespace::kLocal, ""},
  };
  for (const auto& c : cases) {
    Namespace ns = Namespace::kLocal;
    std::string bare;
    EXPECT_EQ(ParseObjectName(c.full, &ns, &bare), c.valid) << c.full;
    if (c.valid) {
      EXPECT_EQ(ns, c.ns) << c.full;
      EXPECT_EQ(bare, c.bare) << c.full;
    }
  }
  Namespace ns;
  std::string bare;
  EXPECT_FALSE(ParseObjectName(std::string(201, 'a'), &ns, &bare));
  EXPECT_FALSE(ParseObjectName(std::string_view("a\0b", 3), &ns, &bare));
}

TEST(KernelMutexTest, HeldUntilReleasedAndGlobalIsSeparateFromLocal) {
  testing_support::ScopedRoot root;
  auto first = CreateNamedMutex("Global\\m");
  ASSERT_EQ(first.status, CreateStatus::kCreated);
  EXPECT_TRUE(first.handle.valid());
  EXPECT_EQ(IsNamedMutexHeld("Global\\m"), true);

  // A second handle, even in this process, finds it taken.
  EXPECT_EQ(CreateNamedMutex("Global\\m").status, CreateStatus::kAlreadyExists);
  // The same bare name in the session's namespace is another mutex.
  auto local = CreateNamedMutex("Local\\m");
  EXPECT_EQ(local.status, CreateStatus::kCreated);
  EXPECT_EQ(CreateNamedMutex("m").status, CreateStatus::kAlreadyExists);

  first.handle.Release();
  EXPECT_EQ(IsNamedMutexHeld("Global\\m"), false);
  EXPECT_EQ(CreateNamedMutex("Global\\m").status, CreateStatus::kCreated);
  EXPECT_EQ(IsNamedMutexHeld("Global\\never"), false);
}

TEST(KernelMarkerTest, EveryHolderSharesItAndItLastsUntilTheLastLetsGo) {
  testing_support::ScopedRoot root;
  auto first = HoldNamedMarker("Global\\marker");
  auto second = HoldNamedMarker("Global\\marker");
  ASSERT_EQ(first.status, CreateStatus::kCreated);
  ASSERT_EQ(second.status, CreateStatus::kCreated);
  EXPECT_TRUE(second.handle.valid());
  EXPECT_EQ(IsNamedMutexHeld("Global\\marker"), true);
  // Shared holders keep the exclusive mutex of the same name out.
  EXPECT_EQ(CreateNamedMutex("Global\\marker").status, CreateStatus::kAlreadyExists);

  first.handle.Release();
  EXPECT_EQ(IsNamedMutexHeld("Global\\marker"), true);
  second.handle.Release();
  EXPECT_EQ(IsNamedMutexHeld("Global\\marker"), false);

  // And a held mutex refuses a shared holder.
  auto mutex = CreateNamedMutex("Global\\marker");
  ASSERT_EQ(mutex.status, CreateStatus::kCreated);
  EXPECT_EQ(HoldNamedMarker("Global\\marker").status, CreateStatus::kAlreadyExists);
}

TEST(KernelMarkerTest, ProbingNeverTurnsAwayAHolderOrAMutex) {
  // A probe that took the lock for an instant made a holder starting at that
  // instant fail now and then; the probe must take nothing.
  testing_support::ScopedRoot root;
  ASSERT_EQ(IsNamedMutexHeld("Global\\probed"), false);
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop.load()) (void)IsNamedMutexHeld("Global\\probed");
  });
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto held = (i % 2 == 0) ? HoldNamedMarker("Global\\probed") : CreateNamedMutex("Global\\probed");
    if (held.status != CreateStatus::kCreated) ++refused;
  }
  stop = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

TEST(KernelMutexTest, FoldersAndLockFilesAreOwnerOnly) {
  testing_support::ScopedRoot root;
  ::umask(022);
  auto held = CreateNamedMutex("Global\\a");
  auto local = CreateNamedMutex("b");
  ASSERT_EQ(held.status, CreateStatus::kCreated);
  ASSERT_EQ(local.status, CreateStatus::kCreated);
  const auto global_dir = root.path() / "kernel" / "Global";
  const auto local_dir = root.path() / "kernel" / ("Local-" + std::to_string(::getuid()));
  for (const auto& [path, mode] : {std::pair{root.path() / "kernel", 0700u}, std::pair{global_dir, 0700u},
                                   std::pair{local_dir, 0700u}, std::pair{global_dir / "a.lock", 0600u},
                                   std::pair{local_dir / "b.lock", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST(KernelMutexTest, AnElevatedRunHandsItsObjectsToTheSessionUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot root;
  std::string loginuid;
  {
    std::ifstream f("/proc/self/loginuid");
    std::getline(f, loginuid);
  }
  if (!loginuid.empty() && loginuid != "4294967295") GTEST_SKIP() << "the login uid is fixed for this process";
  ::setenv("SUDO_UID", "54321", 1);
  auto held = CreateNamedMutex("Global\\elevated");
  ASSERT_EQ(held.status, CreateStatus::kCreated);
  for (const auto& path : {root.path() / "kernel", root.path() / "kernel" / "Global",
                           root.path() / "kernel" / "Global" / "elevated.lock"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 54321u) << path;
  }
  ::unsetenv("SUDO_UID");
}

TEST(KernelMutexTest, NeverFollowsALinkAndNeverTakesAFolderOfSomeoneElse) {
  testing_support::ScopedRoot root;
  ASSERT_EQ(CreateNamedMutex("Global\\warmup").status, CreateStatus::kCreated);
  const auto target = root.path() / "elsewhere";
  std::filesystem::create_symlink(target, root.path() / "kernel" / "Global" / "linked.lock");
  // The link is set aside, never followed, and a lock file of our own made.
  const auto result = CreateNamedMutex("Global\\linked");
  EXPECT_EQ(result.status, CreateStatus::kCreated);
  EXPECT_FALSE(std::filesystem::exists(target));

  // A namespace folder replaced by a link to someone else's folder is refused too.
  std::filesystem::remove_all(root.path() / "kernel");
  std::filesystem::create_directories(root.path() / "other");
  std::filesystem::create_directories(root.path() / "kernel");
  std::filesystem::create_directory_symlink(root.path() / "other", root.path() / "kernel" / "Global");
  EXPECT_EQ(CreateNamedMutex("Global\\x").status, CreateStatus::kFailed);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "other" / "x.lock"));
}

// A lock file is the layer's own: what stands at its path other than a
// regular file never holds a probe and never loses the name for good. The
// probe finds nobody holding it; taking it sets it aside and makes a fresh one.
TEST(KernelMutexTest, AnOddLockFileHoldsNoProbeAndIsSetAsideWhenTaken) {
  using testing_support::Odd;
  for (const Odd kind : testing_support::kNoFileKinds) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::ScopedRoot root;
    ASSERT_TRUE(NamespaceFolder(Namespace::kGlobal, true, nullptr));
    const auto at = root.path() / "kernel" / "Global" / "odd.lock";
    testing_support::Make(kind, at);
    EXPECT_EQ(testing_support::WithoutHanging(at, [] { return IsNamedMutexHeld("Global\\odd"); }), false);
    auto taken = CreateNamedMutex("Global\\odd");
    ASSERT_EQ(taken.status, CreateStatus::kCreated);
    EXPECT_EQ(IsNamedMutexHeld("Global\\odd"), true);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
  }
}

}  // namespace
}  // namespace platform::kernel
