/*
 * Checks elevation, privileges, version tests, object security, service removal and the clipboard
 * copy. A scoped root lets a test pin machine settings, such as elevation or the Windows version,
 * that the host would otherwise decide. Clipboard tests that need a display start a private X
 * server and point DISPLAY at it before their first clipboard call. DISPLAY belongs to the whole
 * process and stays as the last test left it, so each clipboard test sets or unsets it for itself.
 */
#include "common/base/process_security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/base/encoding.h"
#include "platform/machine/root_dir.h"
#include "platform/system/services.h"
#include "testing/scoped_root.h"

extern char** environ;

namespace base {
namespace {

using testing_support::ScopedRoot;

TEST(ProcessSecurityTest, ElevationIsEuidZeroUnlessPinned) {
  ScopedRoot root;
  // Nothing is pinned yet, so the answer must follow the real effective uid; the two writes below
  // must then override it, whichever user runs the test.
  EXPECT_EQ(IsElevated(), geteuid() == 0);
  root.WriteMachineJson({{"elevated", true}});
  EXPECT_TRUE(IsElevated());
  root.WriteMachineJson({{"elevated", false}});
  EXPECT_FALSE(IsElevated());
}

TEST(ProcessSecurityTest, WindowsVersionTests) {
  struct Case {
    const char* version;
    bool ten_or_later, seven;
  };
  // The edges are 6.4, which passes although its major is 6, and 9.0, which fails although its
  // major is higher. Text that is no version must give false for both tests.
  const Case cases[] = {
      {"10.0.19045", true, false}, {"6.4.9841", true, false},  {"6.3.9600", false, false},
      {"6.1.7601", false, true},   {"6.2.9200", false, false}, {"11.0.0", true, false},
      {"9.0.0", false, false},     {"5.1.2600", false, false}, {"not a version", false, false},
  };
  ScopedRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    root.WriteMachineJson({{"windows_version", c.version}});
    EXPECT_EQ(IsWindows10OrLater(), c.ten_or_later);
    EXPECT_EQ(IsWindows7(), c.seven);
  }
}

// Whether the calling thread may raise the capability (CapPrm of its status).
bool PermittedCapability(int cap) {
  // Capabilities belong to a thread, so this reads the calling thread's status and not that of the
  // process's main thread.
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is a hexadecimal mask with one bit per capability. CAP_SYS_PTRACE is number 19, so
    // a mask of 80000 shifted right by 19 leaves 1.
    if (line.rfind("CapPrm:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
  }
  return false;
}

TEST(ProcessSecurityTest, PrivilegesFollowThePermittedSet) {
  // What the test may expect depends on who runs it, so the kernel is asked instead of assuming
  // root or an ordinary user.
  const bool held = PermittedCapability(CAP_SYS_PTRACE);
  EXPECT_FALSE(SetPrivilege(true, u"SeNoSuchPrivilege"));
  EXPECT_TRUE(SetPrivilege(true, u"SeChangeNotifyPrivilege"));
  // Starts from a privilege that is off, so the state seen inside the scope below comes from the
  // switch made there.
  ASSERT_TRUE(SetPrivilege(false, u"SeDebugPrivilege"));
  EXPECT_FALSE(platform::security::PrivilegeEnabled(u"SeDebugPrivilege"));
  {
    ScopedPrivilege debug(u"sedebugprivilege");  // names ignore case
    // The constructor only stores the name. Without this assignment the destructor would find the
    // flag false and leave the privilege on.
    debug.enabled = SetPrivilege(true, debug.name);
    EXPECT_TRUE(debug.enabled);  // not holding it is no failure
    EXPECT_EQ(platform::security::PrivilegeEnabled(u"SeDebugPrivilege"), held);
  }
  EXPECT_FALSE(platform::security::PrivilegeEnabled(u"SeDebugPrivilege"));
}

TEST(ProcessSecurityTest, ObjectSecurityIsTheSessionUserAndRootOnly) {
  std::atomic<const SecurityAttributes*> seen[2] = {};
  // Two threads ask at the same time; both must get the address of the one static object.
  std::thread a([&] { seen[0] = GetNullDaclSecurityAttributes(); });
  std::thread b([&] { seen[1] = GetNullDaclSecurityAttributes(); });
  a.join();
  b.join();
  const SecurityAttributes* sa = seen[0];
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa, seen[1].load());
  EXPECT_FALSE(sa->inherit_handle);
  ASSERT_NE(sa->security_descriptor, nullptr);
  EXPECT_EQ(sa->security_descriptor->owner, platform::root::LoginUid());

  ScopedRoot root;
  const auto file = root.path() / "object";
  // Asked for with 0666, so under a usual umask the 0600 expected below can only come from
  // applying the descriptor.
  const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  platform::security::ObjectSecurity other = *sa->security_descriptor;
  // Only a privileged process can give a file away, so just the root run changes the owner, and it
  // does so on a copy because the descriptor is shared by the whole process. With an owner other
  // than root, the uid check shows that ownership really moved.
  if (geteuid() == 0) other.owner = 65534;  // an elevated run hands the object to the session user
  ASSERT_TRUE(platform::security::ApplyObjectSecurity(fd, other));
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, other.owner);
}

TEST(ProcessSecurityTest, RemoveGetVtService) {
  ScopedRoot root;
  auto install = [] {
    return platform::services::Create(
        {u"GET_VT", u"C:\\Windows\\Temp\\cpuinfo_signed.sys", "kernel", platform::services::State::kRunning});
  };
  struct Case {
    const char* what;
    bool elevated, present, result, remains;
  };
  // The last case is the one that guards the elevation test: the service is there, yet the answer
  // is false and the service must remain.
  const Case cases[] = {
      {"elevated, installed", true, true, true, false},
      {"elevated, none", true, false, false, false},
      {"not elevated", false, true, false, true},
  };
  ASSERT_TRUE(platform::services::Create({u"Other", u"C:\\x.sys", "kernel", platform::services::State::kRunning}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.WriteMachineJson({{"elevated", c.elevated}});
    // Clears what the previous case left, since the case without elevation keeps its service. The
    // result is not checked because there may be nothing to delete.
    platform::services::Delete(u"GET_VT");
    if (c.present) {
      ASSERT_TRUE(install());
    }
    EXPECT_EQ(RemoveGetVtService(), c.result);
    // Asked for in lower case, so the lookup must also ignore case for the remaining service to be
    // found.
    EXPECT_EQ(platform::services::Query(u"get_vt").has_value(), c.remains);
    auto other = platform::services::Query(u"Other");
    ASSERT_TRUE(other.has_value());  // nothing else is touched
    EXPECT_EQ(other->state, platform::services::State::kRunning);
  }
}

TEST(ClipboardTest, WithoutADisplayTheCopyFailsClearly) {
  unsetenv("DISPLAY");
  const std::optional<clipboard::ClipboardException> failure = clipboard::CopyText(u"text");
  ASSERT_TRUE(failure.has_value());
  EXPECT_STREQ(failure->what(), "OpenClipboard fail");
  EXPECT_EQ(failure->error(), platform::clipboard::kErrorNotSupported);
  EXPECT_FALSE(platform::clipboard::ReadText().has_value());
}

// A virtual X display for the test's lifetime.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    // xclip leaves a child serving the text; adopt it so that it is reaped
    // here once the display goes away.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Each failure from here on leaves the display name empty, which the tests assert on before
    // they touch the clipboard.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends close on exec. The duplicate at descriptor 3 does not carry that flag, so it
    // is the one the server can write its number to.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // No display number is passed: with -displayfd the server picks a free one itself, so it does
    // not collide with a display already in use.
    const char* const argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr};
    // A failed spawn may leave the pid unspecified; -1 is what the read loop and the destructor
    // test for.
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Our copy of the write end has to go, or a server that died early would never show as end of
    // file and the loop would run to its deadline.
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      // Waits in slices of 200 ms so that the deadline is looked at again even while the server
      // stays silent; an interrupted poll just goes round once more.
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      // The newline marks the number as complete: the bytes 9, 9 and newline give ":99". End of
      // file before it leaves the name empty.
      if (c == '\n') {
        display_ = ":" + number;
        break;
      }
      number.push_back(c);
    }
    close(fds[0]);
  }
  ~VirtualDisplay() {
    // The test matters: kill with -1 would signal every process this user may signal. The loop
    // further down waits for any child of this process, not just the adopted ones, so a test must
    // not leave another child running when its display goes away.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The xclip servers end with their display.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(ClipboardTest, CopiedTextStaysReadableByOtherPrograms) {
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  // Accented and Chinese characters and a line break show that the text survives the conversion to
  // UTF-8 and back out through the clipboard.
  const std::u16string text = u"diagnosis: h\u00e9llo \u4e16\u754c\nline 2";
  ASSERT_FALSE(clipboard::CopyText(text).has_value());
  EXPECT_EQ(platform::clipboard::ReadText(), WideToUtf8(text));

  // A second copy replaces the first; the clipboard is free again after each.
  ASSERT_FALSE(clipboard::CopyText(u"second").has_value());
  EXPECT_EQ(platform::clipboard::ReadText(), "second");
}

// The copy meets a clipboard that another copy holds open: it fails at its
// first step and leaves the clipboard to its holder; once that one has
// closed, the copy goes through.
TEST(ClipboardTest, ACopyWhileAnotherHoldsTheClipboardFailsAtOpeningIt) {
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  {
    // The destructor closes the clipboard at the end of this block, which is what lets the copy
    // after it succeed.
    clipboard::ScopedClipboard holder;
    int32_t error = 0;
    holder.opened = platform::clipboard::Open(&error);
    ASSERT_TRUE(holder.opened);
    const std::optional<clipboard::ClipboardException> failure = clipboard::CopyText(u"text");
    ASSERT_TRUE(failure.has_value());
    EXPECT_STREQ(failure->what(), "OpenClipboard fail");
    EXPECT_EQ(failure->error(), platform::clipboard::kErrorAccessDenied);
  }
  EXPECT_FALSE(clipboard::CopyText(u"after").has_value());
  EXPECT_EQ(platform::clipboard::ReadText(), "after");
}

TEST(ClipboardTest, OneOpenerAtATimeAndTheGuardClosesIt) {
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  int32_t error = 0;
  {
    clipboard::ScopedClipboard guard;
    guard.opened = platform::clipboard::Open(&error);
    ASSERT_TRUE(guard.opened);
    guard.memory = platform::clipboard::Alloc(4, &error);
    ASSERT_TRUE(guard.memory);
    EXPECT_FALSE(platform::clipboard::Open(&error));
    EXPECT_EQ(error, platform::clipboard::kErrorAccessDenied);
    // The copy fails here; the guard frees the block and closes.
  }
  // Opens only if the guard's destructor closed the clipboard. No guard holds it this time, so it
  // is closed by hand, which also sets up the not-open case below.
  EXPECT_TRUE(platform::clipboard::Open(&error));
  platform::clipboard::Close();
  platform::clipboard::BlockPtr none;
  EXPECT_FALSE(platform::clipboard::SetText(&none, &error));  // not open
  EXPECT_EQ(error, platform::clipboard::kErrorClipboardNotOpen);
  EXPECT_FALSE(platform::clipboard::Alloc(0, &error));
  EXPECT_EQ(error, platform::clipboard::kErrorNotEnoughMemory);
}

}  // namespace
}  // namespace base
