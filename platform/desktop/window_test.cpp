/*
 * Runs windows against real sockets, with forked children as the other process: finding and
 * messaging a window, leftovers of ended processes, malformed datagrams and class names. Each test
 * makes its ScopedRoot before it touches a window. Children report through their exit code,
 * because a failed expectation in a child would not reach the parent's results.
 */
#include "platform/desktop/window.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "testing/scoped_root.h"

namespace platform::window {
namespace {

using testing_support::ScopedRoot;
using namespace std::chrono_literals;

// Runs fn in a child process and answers its exit code.
template <typename Fn>
int InChild(Fn fn) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and static destructors the child inherited from the test
  // program.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which differs from the codes the tests return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Window, AnotherProcessFindsTheWindowAndRaisesIt) {
  ScopedRoot root;
  EXPECT_FALSE(FindWindow(u"nuvarel_install"));
  auto window = Window::Create(u"nuvarel_install");
  ASSERT_TRUE(window);
  EXPECT_FALSE(FindWindow(u"nuvarel_install_messagebox"));  // another class

  const int code = InChild([] {
    auto found = FindWindow(u"nuvarel_install");
    // The parent is the test process, which owns the window. Each step below has its own code, so
    // a failure names the step.
    if (!found || found->pid != static_cast<int32_t>(::getppid())) return 1;
    if (!ShowWindow(*found, kSwShowNormal)) return 2;
    if (!SetForegroundWindow(*found)) return 3;
    if (!PostMessage(*found, kMsgUser + 1, 7, 9)) return 4;
    return 0;
  });
  ASSERT_EQ(code, 0);

  std::vector<Message> got;
  while (auto m = window->GetMessage(5s)) {
    got.push_back(*m);
    window->Apply(*m);
    // Stops at the third message; another read would wait out the full 5 seconds.
    if (got.size() == 3) break;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, kMsgShow);
  EXPECT_EQ(got[1].id, kMsgActivate);
  EXPECT_EQ(got[2].id, kMsgUser + 1);
  EXPECT_EQ(got[2].wparam, 7u);
  EXPECT_EQ(got[2].lparam, 9u);
  EXPECT_NE(got[0].sender_pid, ::getpid());  // the child sent it
  EXPECT_EQ(window->show_state(), kSwShowNormal);
  EXPECT_TRUE(window->foreground());
  EXPECT_FALSE(window->GetMessage(0ms));  // nothing more queued
}

TEST(Window, WindowsOfEndedProcessesAreNotFound) {
  ScopedRoot root;
  // The child registers a window and ends without unregistering it.
  ASSERT_EQ(InChild([] {
              // Held on the heap and never deleted, so the destructor does not run and the socket
              // file stays behind, as after a crash.
              auto* leaked = new std::optional<Window>(Window::Create(u"nuvarel_install"));
              return leaked->has_value() ? 0 : 1;
            }),
            0);
  // The file is still there but nothing is bound to it, so the connect is refused and the lookup
  // removes it.
  EXPECT_FALSE(FindWindow(u"nuvarel_install"));

  auto window = Window::Create(u"nuvarel_install");
  ASSERT_TRUE(window);
  auto found = FindWindow(u"nuvarel_install");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, ::getpid());
  // Taken before the reset: the handle holds its own copy of the path, which then names a removed
  // socket.
  const auto handle = window->handle();
  window.reset();  // unregistered
  EXPECT_FALSE(FindWindow(u"nuvarel_install"));
  EXPECT_FALSE(PostMessage(handle, kMsgClose));
}

TEST(Window, MalformedDatagramsAreDropped) {
  ScopedRoot root;
  auto window = Window::Create(u"nuvarel_install");
  ASSERT_TRUE(window);
  const auto path = window->handle().socket.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  const char junk[] = "not a window message, too long for one anyway";
  // 46 bytes with the terminating zero, so it fails on size.
  ASSERT_GT(::sendto(fd, junk, sizeof(junk), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Exactly the size of a message, so the size check passes and the magic check has to reject it.
  ASSERT_GT(::sendto(fd, junk, 24, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);  // no magic
  ::close(fd);
  // Queued behind both junk datagrams, so getting it from the first read shows that they were
  // skipped within one call.
  ASSERT_TRUE(PostMessage(window->handle(), kMsgClose));
  auto m = window->GetMessage(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kMsgClose);
}

TEST(Window, ClassNames) {
  ScopedRoot root;
  for (std::u16string_view bad : {u"", u".", u"..", u"a/b", u"a\\b", u"x y", u"窗口"}) {
    EXPECT_FALSE(IsValidClassName(bad));
    EXPECT_FALSE(Window::Create(bad));
    EXPECT_FALSE(FindWindow(bad));
  }
  // One character over the limit of 64.
  EXPECT_FALSE(IsValidClassName(std::u16string(65, u'a')));
  EXPECT_TRUE(IsValidClassName(u"nuvarel_install_feedback_box"));
}

}  // namespace
}  // namespace platform::window
