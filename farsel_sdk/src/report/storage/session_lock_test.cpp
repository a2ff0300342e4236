// The session lock under a process that took it exclusively and never got
// to share it (stopped, hung): a later process is held a while at most and
// then counts the store as another process's, the safe side.
#include "farsel_sdk/src/report/storage/session_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "farsel_sdk/src/report/farsel_client.h"
#include "testing/scoped_root.h"

namespace {

TEST(SdkSessionLock, AFirstProcessThatNeverSharesHoldsNoOneForEver) {
  testing_support::ScopedRoot root;
  const std::string folder = root.path().string();
  // Another open of the file, locked exclusively, is a process between its
  // exclusive look and its shared lock.
  const int holder = open((folder + "/TFarselClient_key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the host's pause gives up" : "the wait's own end");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (stopped) Farsel::SetFileLockPause(+[](std::chrono::milliseconds) { return true; });
      Farsel::SessionLock later(folder, "key");
      const char role = later.role() == Farsel::SessionLock::Role::kOther ? 'o' : 'x';
      (void)!write(fds[1], &role, 1);
      _exit(0);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    const bool ended = poll(&p, 1, 120000) == 1;
    if (!ended) kill(child, SIGKILL);
    char role = 0;
    EXPECT_TRUE(ended) << "the later process still waits for the lock";
    EXPECT_EQ(ended ? read(fds[0], &role, 1) : 0, 1);
    EXPECT_EQ(role, 'o');
    int status = 0;
    waitpid(child, &status, 0);
    close(fds[0]);
  }
  close(holder);
}

}  // namespace
