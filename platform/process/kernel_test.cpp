#include "platform/process/kernel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

struct Owned {
  std::filesystem::path path;
  uid_t uid;
  mode_t mode;
};

void ExpectOwned(const std::vector<Owned>& entries) {
  for (const Owned& e : entries) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, e.uid) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
}

// A run that keeps root for its login user (sudo in a root only root may
// change) hands the user the lock files it makes, which the user's programs
// open, and the user's own namespace; the folders stay root's, so the user
// adds, replaces and removes nothing root's later runs open there. Folders
// an earlier run handed over are taken back, with one line each, and lock
// files the user linked there to a file of root's (a hard link and a
// symbolic one) change nothing of it.
TEST(KernelMutexTest, AnElevatedRunHandsTheSessionUserItsLockFilesAndKeepsTheFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string loginuid;
  {
    std::ifstream f("/proc/self/loginuid");
    std::getline(f, loginuid);
  }
  if (!loginuid.empty() && loginuid != "4294967295") GTEST_SKIP() << "the login uid is fixed for this process";
  constexpr uid_t kUser = 54321;
  for (const bool handed_before : {false, true}) {
    SCOPED_TRACE(handed_before ? "an older root whose folders were handed over" : "a new root");
    testing_support::ScopedRoot root;
    const auto kernel = root.path() / "kernel";
    const auto global = kernel / "Global";
    const auto secret = root.path() / "secret";
    testing_support::WriteHostFile(secret, "root's own\n");
    ::chmod(secret.c_str(), 0600);
    if (handed_before) {
      for (const auto& folder : {kernel, global}) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      }
      ASSERT_EQ(::link(secret.c_str(), (global / "hard.lock").c_str()), 0);
      std::filesystem::create_symlink(secret, global / "soft.lock");
    }
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    testing::internal::CaptureStderr();
    auto held = CreateNamedMutex("Global\\elevated");
    auto hard = CreateNamedMutex("Global\\hard");
    auto soft = CreateNamedMutex("Global\\soft");
    const std::string said = testing::internal::GetCapturedStderr();
    ::unsetenv("SUDO_UID");
    EXPECT_EQ(held.status, CreateStatus::kCreated);
    EXPECT_EQ(hard.status, CreateStatus::kCreated);
    EXPECT_EQ(soft.status, CreateStatus::kCreated);
    // Two folders taken back, the symbolic link set aside.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), handed_before ? 3 : 0) << said;
    EXPECT_EQ(said.find("Global was not root's alone (owner 54321, mode 0700); it is root's again") != std::string::npos,
              handed_before)
        << said;
    ExpectOwned({{kernel, 0, 0755},
                 {global, 0, 0755},
                 {global / "elevated.lock", kUser, 0600},
                 {kernel / ("Local-" + std::to_string(kUser)), kUser, 0700},
                 {secret, 0, 0600}});
    EXPECT_EQ(testing_support::ReadHostFile(secret), "root's own\n");
  }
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
