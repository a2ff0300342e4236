#include "platform/process/kernel.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/odd_files.h"
#include "testing/scoped_root.h"
#include "testing/user_holds.h"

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
  for (const auto& [path, mode] :
       {std::pair{root.path() / "kernel", 0700u}, std::pair{global_dir, 0700u}, std::pair{local_dir, 0700u},
        std::pair{global_dir / "a.lock", 0600u}, std::pair{local_dir / "b.lock", 0600u}}) {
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

// Whether this process can stand in for sudo: root, with no login uid fixed.
std::string CannotRunElevated() {
  if (::geteuid() != 0) return "needs root";
  std::string loginuid;
  {
    std::ifstream f("/proc/self/loginuid");
    std::getline(f, loginuid);
  }
  if (!loginuid.empty() && loginuid != "4294967295") return "the login uid is fixed for this process";
  return {};
}

constexpr uid_t kUser = 54321;

// A run that keeps root for its login user (sudo in a root only root may
// change) keeps kernel/, Global and every lock file of Global root's alone,
// and makes the user's own namespace the user's: the user can hold nothing
// that root's runs take. Folders an earlier run handed over are taken back,
// with one line each; lock files there that are not root's alone (the
// user's, and root's that others may open, both held by the user, and a
// hard link of the user's to a file of root's) are replaced without being
// followed, a symbolic link is set aside, and nothing of root's file changes.
TEST(KernelMutexTest, AnElevatedRunKeepsTheFoldersAndTheLockFilesOfGlobalRootsAlone) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  for (const bool handed_before : {false, true}) {
    SCOPED_TRACE(handed_before ? "an older root whose folders were handed over" : "a new root");
    testing_support::ScopedRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // the user's programs may look in
    const auto kernel = root.path() / "kernel";
    const auto global = kernel / "Global";
    const auto secret = root.path() / "secret";
    testing_support::WriteHostFile(secret, "root's own\n");
    ::chmod(secret.c_str(), 0600);
    std::optional<testing_support::UserHolds> users_hold;
    if (handed_before) {
      for (const auto& folder : {kernel, global}) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      }
      ASSERT_EQ(::link(secret.c_str(), (global / "hard.lock").c_str()), 0);
      std::filesystem::create_symlink(secret, global / "soft.lock");
      testing_support::WriteHostFile(global / "users.lock", "");
      ASSERT_EQ(::chown((global / "users.lock").c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chmod((global / "users.lock").c_str(), 0600), 0);
      testing_support::WriteHostFile(global / "open.lock", "");
      ASSERT_EQ(::chmod((global / "open.lock").c_str(), 0644), 0);
      testing_support::WriteHostFile(global / "probed.lock", "");
      ASSERT_EQ(::chown((global / "probed.lock").c_str(), kUser, kUser), 0);
      users_hold.emplace(kUser, std::vector{global / "users.lock", global / "open.lock", global / "probed.lock"});
      ASSERT_TRUE(users_hold->ok());
      ASSERT_EQ(users_hold->held().size(), 3u);
    }
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    testing::internal::CaptureStderr();
    auto held = CreateNamedMutex("Global\\elevated");
    auto hard = CreateNamedMutex("Global\\hard");
    auto soft = CreateNamedMutex("Global\\soft");
    auto users = CreateNamedMutex("Global\\users");
    auto open = CreateNamedMutex("Global\\open");
    const std::string said = testing::internal::GetCapturedStderr();
    ::unsetenv("SUDO_UID");
    for (const auto* taken : {&held, &hard, &soft, &users, &open}) EXPECT_EQ(taken->status, CreateStatus::kCreated);
    // What the user holds in root's Global is none of root's objects.
    EXPECT_EQ(IsNamedMutexHeld("Global\\probed"), false);
    // Two folders taken back, the symbolic link set aside.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), handed_before ? 3 : 0) << said;
    EXPECT_EQ(
        said.find("Global was not root's alone (owner 54321, mode 0700); it is root's again") != std::string::npos,
        handed_before)
        << said;
    std::vector<Owned> owned = {{kernel, 0, 0755},
                                {global, 0, 0755},
                                {global / "elevated.lock", 0, 0600},
                                {kernel / ("Local-" + std::to_string(kUser)), kUser, 0700},
                                {secret, 0, 0600}};
    if (handed_before) {
      for (const char* lock : {"hard.lock", "users.lock", "open.lock"}) owned.push_back({global / lock, 0, 0600});
    }
    ExpectOwned(owned);
    EXPECT_EQ(testing_support::ReadHostFile(secret), "root's own\n");
    EXPECT_EQ(std::filesystem::hard_link_count(secret), 1u);
    // What root's run took, the user can neither open nor hold, also once
    // it is let go.
    for (auto* taken : {&held, &hard, &users, &open}) taken->handle.Release();
    const testing_support::UserHolds after(
        kUser, {global / "elevated.lock", global / "hard.lock", global / "users.lock", global / "open.lock"});
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.held().empty()) << after.held().front();
  }
}

// A program of the login user in a root only root may change, after root's
// run made kernel/ and Global there root's: it walks them without owning
// them and makes its own mutexes in its Local-<uid>, which root's run made
// for it; root's object in Global it finds there and taken, and it can
// make none in Global.
TEST(KernelMutexTest, TheLoginUsersProgramMakesItsOwnObjectsInARootOfRoots) {
  if (const std::string why = CannotRunElevated(); !why.empty()) GTEST_SKIP() << why;
  testing_support::ScopedRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
  ASSERT_EQ(CreateNamedMutex("Global\\roots").status, CreateStatus::kCreated);  // let go at once
  ::unsetenv("SUDO_UID");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(100);
    }
    auto mine = CreateNamedMutex("Local\\mine");
    int failed = 0;
    if (mine.status != CreateStatus::kCreated) failed |= 1;
    if (CreateNamedMutex("mine").status != CreateStatus::kAlreadyExists) failed |= 2;
    if (CreateNamedMutex("Global\\roots").status != CreateStatus::kAlreadyExists) failed |= 4;
    const auto made = CreateNamedMutex("Global\\users");
    if (made.status != CreateStatus::kFailed || made.error != EACCES) failed |= 8;
    ::_exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const int failed = WEXITSTATUS(status);
  ASSERT_NE(failed, 100) << "could not become the user";
  EXPECT_EQ(failed & 1, 0) << "no mutex of its own in Local";
  EXPECT_EQ(failed & 2, 0) << "its Local mutex not found taken";
  EXPECT_EQ(failed & 4, 0) << "root's mutex not found taken";
  EXPECT_EQ(failed & 8, 0) << "made an object in root's Global";
  EXPECT_FALSE(std::filesystem::exists(root.path() / "kernel" / "Global" / "users.lock"));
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
