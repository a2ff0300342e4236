#include "platform/process/ipc.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "testing/scoped_root.h"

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
    } kOwned[] = {{ipc, 0, 0755},          {global, 0, 0755},       {folder, 0, 0755},
                  {folder / "slot-00", kUser, 0600}, {NamespaceDir(false), kUser, 0700}, {secret, 0, 0600}};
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
