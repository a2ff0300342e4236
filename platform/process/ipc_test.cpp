#include "platform/process/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/process/process_stop.h"
#include "testing/lock_waits_told.h"
#include "testing/posix_acl.h"
#include "testing/scoped_root.h"
#include "testing/wait_until.h"

namespace platform::ipc {
namespace {

using Mode = Channel::Mode;
using testing_support::ScopedRoot;
using namespace std::chrono_literals;

std::unique_ptr<Channel> Receiver(const std::string& name, bool global = false) {
  auto c = std::make_unique<Channel>(name, global);
  EXPECT_TRUE(c->Connect(Mode::kReceiver)) << name;
  return c;
}

bool SendOnce(const std::string& name, bool global, std::string_view data) {
  Channel c(name, global);
  return c.Connect(Mode::kSender) && c.Send(data);
}

// Runs `body` in a child process and returns its exit code.
template <typename F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IpcChannel, EveryReceiverGetsEveryMessageWhole) {
  ScopedRoot root;
  std::vector<std::unique_ptr<Channel>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(Receiver("Installer"));
  // Around the 64-byte slot of the old transport, around a record, and large.
  for (const std::size_t size : {1u, 64u, 65u, 32u * 1024 + 7, 3u << 20}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + size);
    ASSERT_TRUE(SendOnce("Installer", false, data)) << size;
    for (auto& r : receivers) {
      auto m = r->Receive(10s);
      ASSERT_TRUE(m) << size;
      EXPECT_EQ(m->data, data) << size;
      EXPECT_EQ(m->sender_pid, ::getpid());
      EXPECT_EQ(m->sender_uid, ::geteuid());
    }
  }
}

TEST(IpcChannel, SendFailsWithoutReceiverAndForEmptyData) {
  ScopedRoot root;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SendOnce("Installer", false, "x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fail: send, there is no receiver on this connection.\n");

  auto r = Receiver("Installer");
  EXPECT_FALSE(SendOnce("Installer", false, ""));
  Channel not_connected("Installer", false);
  EXPECT_FALSE(not_connected.Send("x"));
  // The same name in the other namespace is another channel.
  EXPECT_FALSE(SendOnce("Installer", true, "x"));
  EXPECT_FALSE(r->Receive(0ms));
}

TEST(IpcChannel, NamesThatCannotBeFoldersAreRefused) {
  ScopedRoot root;
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\0b", 3), std::string(201, 'n')}) {
    Channel r(name, false);
    EXPECT_FALSE(r.Connect(Mode::kReceiver)) << name;
    Channel s(name, false);
    EXPECT_FALSE(s.Connect(Mode::kSender) && s.Send("x")) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(NamespaceDir(false) / "a"));
  Channel ok(std::string(200, 'n'), false);
  EXPECT_TRUE(ok.Connect(Mode::kReceiver));
}

TEST(IpcChannel, ThirtyTwoReceiversAndSlotsOfDeadProcessesAreReclaimed) {
  ScopedRoot root;
  // A receiver that dies without leaving keeps its socket file.
  ASSERT_EQ(InChild([] {
              auto* c = new Channel("Service", true);  // never destroyed: it does not leave
              return c->Connect(Mode::kReceiver) ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(std::filesystem::exists(NamespaceDir(true) / "Service" / "slot-00"));

  std::vector<std::unique_ptr<Channel>> receivers;
  for (int i = 0; i < kMaxReceivers; ++i) receivers.push_back(Receiver("Service", true));
  Channel extra("Service", true);
  EXPECT_FALSE(extra.Connect(Mode::kReceiver));

  receivers[5]->Disconnect();
  EXPECT_TRUE(extra.Connect(Mode::kReceiver));
  ASSERT_TRUE(SendOnce("Service", true, "all"));
  for (auto& r : receivers) {
    if (!r->connected()) continue;
    auto m = r->Receive(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "all");
  }
  auto m = extra.Receive(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "all");
}

TEST(IpcChannel, FoldersAndSocketsAreOwnerOnlyAndGoWithTheLastReceiver) {
  ScopedRoot root;
  const auto folder = NamespaceDir(false) / "AppStore";
  {
    auto a = Receiver("AppStore");
    auto b = Receiver("AppStore");
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((folder / "slot-01").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    a->Disconnect();
    EXPECT_TRUE(std::filesystem::exists(folder));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(IpcChannel, ReceiverLearnsTheSendingProcess) {
  ScopedRoot root;
  auto r = Receiver("Installer");
  pid_t child = 0;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(SendOnce("Installer", false, "from child") ? 0 : 1);
  child = pid;
  auto m = r->Receive(10s);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "from child");
  EXPECT_EQ(m->sender_pid, child);
}

TEST(IpcChannel, PeerOfAnotherUserIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  ScopedRoot root;
  auto r = Receiver("Installer", true);
  // The Global namespace is shared by all users. Open the way on purpose, so that only the credential check stands.
  for (const auto& p : {root.path(), root.path() / "ipc", NamespaceDir(true), NamespaceDir(true) / "Installer"}) {
    std::filesystem::permissions(p, std::filesystem::perms::all);
  }
  std::filesystem::permissions(NamespaceDir(true) / "Installer" / "slot-00", std::filesystem::perms::all);
  ASSERT_EQ(InChild([] {
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
              ::prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self/fd usable after the switch
              return SendOnce("Installer", true, "forged") ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(SendOnce("Installer", true, "genuine"));
  auto m = r->Receive(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "genuine");
  EXPECT_FALSE(r->Receive(0ms));
}

// A run that keeps root for its login user (sudo in a root only root may
// change) hands the user the sockets its receivers bind, so the user's
// programs reach it, and the user's own namespace; the folders stay root's,
// so the user adds, replaces and removes nothing there. Folders an earlier
// run handed over are taken back, with one line each, and a lock file the
// user linked there to a file of root's changes nothing of it.
TEST(IpcChannel, AnElevatedRunHandsTheSessionUserItsSocketsAndKeepsTheFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string loginuid;
  {
    std::ifstream f("/proc/self/loginuid");
    std::getline(f, loginuid);
  }
  if (!loginuid.empty() && loginuid != "4294967295") GTEST_SKIP() << "the login uid is fixed for this process";
  constexpr uid_t kUser = 65534;
  for (const bool handed_before : {false, true}) {
    SCOPED_TRACE(handed_before ? "an older root whose folders were handed over" : "a new root");
    ScopedRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // a root the user may look into
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    const auto ipc = root.path() / "ipc";
    const auto global = NamespaceDir(true);
    const auto folder = global / "Installer";
    const auto secret = root.path() / "secret";
    testing_support::WriteHostFile(secret, "root's own\n");
    ::chmod(secret.c_str(), 0600);
    if (handed_before) {
      for (const auto& f : {ipc, global, folder}) {
        std::filesystem::create_directories(f);
        ASSERT_EQ(::chown(f.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
      }
      ASSERT_EQ(::link(secret.c_str(), (folder / ".lock").c_str()), 0);
    }
    testing::internal::CaptureStderr();
    auto r = Receiver("Installer", true);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), handed_before ? 3 : 0) << said;
    const struct {
      std::filesystem::path path;
      uid_t uid;
      mode_t mode;
    } kOwned[] = {{ipc, 0, 0755},
                  {global, 0, 0755},
                  {folder, 0, 0755},
                  {folder / "slot-00", kUser, 0600},
                  {NamespaceDir(false), kUser, 0700},
                  {secret, 0, 0600}};
    for (const auto& e : kOwned) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_uid, e.uid) << e.path;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    EXPECT_EQ(testing_support::ReadHostFile(secret), "root's own\n");
    // The user's program: it sends, and makes nothing in root's folders.
    EXPECT_EQ(InChild([&] {
                if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 2;
                ::prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/self/fd usable after the switch
                if (::mkdir((global / "planted").c_str(), 0700) == 0 || ::unlink((folder / "slot-00").c_str()) == 0) {
                  return 3;
                }
                return SendOnce("Installer", true, "from the user") ? 0 : 1;
              }),
              0);
    auto m = r->Receive(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "from the user");
    EXPECT_EQ(m->sender_uid, kUser);
    r.reset();
    ::unsetenv("SUDO_UID");
  }
}

// Takes the lock of the channel folder `folder` as another program would
// (an open file description of its own); the descriptor holds it.
UniqueFd HoldLock(const std::filesystem::path& folder) {
  UniqueFd fd(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << folder;
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << folder;
  return fd;
}

// Whether `task` ends within a bound far beyond what it takes; when it does
// not, `release` lets it end, so that the test fails rather than hangs.
template <typename T>
bool EndsWhile(std::future<T>& task, UniqueFd& release) {
  const bool ended = task.wait_for(60s) == std::future_status::ready;
  release.Reset();
  task.wait();
  return ended;
}

// A socket bound at `path` and listening, as a program of the user's left it.
UniqueFd UsersSocket(const std::filesystem::path& path, uid_t user) {
  UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(s.get(), 8), 0);
  EXPECT_EQ(::lchown(path.c_str(), user, user), 0);
  return s;
}

struct LeftLockCase {
  const char* name;
  uid_t uid;  // kUser stands for the login user
  mode_t mode;
  bool acl;
};

// An older root whose IPC folders an earlier run handed to the login user,
// who holds a channel's lock file and left a listening socket in another
// channel's folder; or a lock file of root's that is not root's alone. A run
// as root removes what is not root's alone and makes the lock afresh: its
// receiver listens at once whoever holds the old lock, and no message of
// root's reaches the user's socket.
TEST(IpcChannel, NoLockOrSocketAnotherUserLeftHoldsOrHearsARunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  const LeftLockCase kCases[] = {
      {"the user's lock in a folder handed over", kUser, 0600, false},
      {"root's lock that others may read", 0, 0644, false},
      {"root's lock with an ACL entry for the user", 0, 0600, true},
  };
  for (const LeftLockCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    const auto global = NamespaceDir(true);
    const auto folder = global / "Installer";
    const auto others = global / "VuzizEri";
    for (const auto& f : {root.path() / "ipc", global, folder, others}) {
      std::filesystem::create_directories(f);
      if (c.uid != 0) {
        ASSERT_EQ(::chown(f.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
      }
    }
    UniqueFd held = HoldLock(folder);
    ASSERT_EQ(::fchown(held.get(), c.uid, c.uid), 0);
    ASSERT_EQ(::fchmod(held.get(), c.mode), 0);
    if (c.acl) {
      ASSERT_TRUE(testing_support::SetAcl(folder / ".lock", "system.posix_acl_access",
                                          testing_support::AclWith(testing_support::kAclUser, kUser, 6, 6)));
    }
    // Only in a folder handed over: root's own receiver's socket is the user's.
    UniqueFd users = c.uid != 0 ? UsersSocket(others / "slot-00", kUser) : UniqueFd();

    testing::internal::CaptureStderr();
    Channel r("Installer", true);
    auto connected = std::async(std::launch::async, [&] { return r.Connect(Mode::kReceiver); });
    EXPECT_TRUE(EndsWhile(connected, held)) << "the run waited on a lock another holds";
    EXPECT_TRUE(connected.get());
    EXPECT_FALSE(SendOnce("VuzizEri", true, "root's state"));
    (void)testing::internal::GetCapturedStderr();
    if (users.valid()) {
      EXPECT_FALSE(UniqueFd(::accept4(users.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid())
          << "root's message reached the user's socket";
    }
    struct stat st {};
    ASSERT_EQ(::lstat((folder / ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    r.Disconnect();
    ::unsetenv("SUDO_UID");
  }
}

struct LockWaitCase {
  const char* name;
  bool connect;  // else the receiver leaves
};

// A channel's lock that another program holds past the moment is named once
// with the bound of the wait, and the stop ends the wait: a receiver that
// comes is not connected, one that leaves frees its slot and leaves the
// folder to the lock's holder.
TEST(IpcChannel, AWaitOnAHeldChannelLockIsNamedAndEndsWithTheStop) {
  const LockWaitCase kCases[] = {{"a receiver comes", true}, {"a receiver leaves", false}};
  for (const LockWaitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    testing_support::LockWaitsTold waits;
    const auto folder = NamespaceDir(false) / "Installer";
    auto first = Receiver("Installer");
    UniqueFd held = HoldLock(folder);
    Channel second("Installer", false);
    auto waited = std::async(std::launch::async, [&] {
      if (c.connect) return second.Connect(Mode::kReceiver);
      first->Disconnect();
      return false;
    });
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !waits.told().empty(); }, 60s))
        << "the held lock was not named";
    RequestProcessStop();
    EXPECT_TRUE(EndsWhile(waited, held)) << "the stop did not end the wait";
    EXPECT_FALSE(waited.get());
    const auto told = waits.told();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].first.ends_with("/Installer/.lock")) << told[0].first;
    EXPECT_EQ(told[0].second, 10s);
    if (!c.connect) {
      EXPECT_FALSE(std::filesystem::exists(folder / "slot-00"));
      EXPECT_TRUE(std::filesystem::exists(folder / ".lock"));
    }
    ResetProcessStopForTesting();
  }
}

TEST(IpcChannel, InterruptAndDisconnectEndAReceiveInProgress) {
  ScopedRoot root;
  auto r = Receiver("Installer");
  std::optional<Message> got = Message{};
  std::thread t([&] { got = r->Receive(60s); });
  r->Interrupt();
  t.join();
  EXPECT_FALSE(got);

  auto r2 = Receiver("Launcher");
  std::thread t2([&] { got = r2->Receive(60s); });
  r2->Disconnect();
  t2.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(r2->connected());
  // Connected again, it receives as before.
  ASSERT_TRUE(r2->Connect(Mode::kReceiver));
  ASSERT_TRUE(SendOnce("Launcher", false, "again"));
  got = r2->Receive(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "again");
}

TEST(IpcChannel, RootPathLongerThanASocketAddressWorks) {
  ScopedRoot root;
  const auto deep = root.path() / std::string(90, 'd') / std::string(90, 'e');
  std::filesystem::create_directories(deep);
  setenv("NUVAREL_ROOT", deep.c_str(), 1);
  auto r = Receiver("NuvarelInstaller.exe-0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(SendOnce("NuvarelInstaller.exe-0F8FAD5B-D9CB-469F-A165-70867728950E", false, "long"));
  auto m = r->Receive(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "long");
  r->Disconnect();
  setenv("NUVAREL_ROOT", root.path().c_str(), 1);
}

}  // namespace
}  // namespace platform::ipc
