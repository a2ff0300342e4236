// The machine id shared by processes of one executable through a locked
// file: one generation for processes running together, a fresh one for a new
// set, and no waiting on a process that died while generating.
#include "farsel_sdk/src/report/client/machine_id.h"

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

using Farsel::MachineIdBytes;
using Farsel::MachineIdShare;

MachineIdBytes IdOf(uint8_t fill) {
  MachineIdBytes id;
  id.fill(fill);
  return id;
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void Send(char c) const { EXPECT_EQ(write(fds[1], &c, 1), 1); }
  // The next byte, or 0 when none comes within 20 s.
  char Receive() const {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return 0;
    char c = 0;
    return read(fds[0], &c, 1) == 1 ? c : 0;
  }
  int fds[2];
};

// A child that shares the id at `path`; its generator reports 'g' on
// `events` and then waits for a byte on `go` ('x': die there). The child
// reports the first byte of its id and then 'n' (read) or 'y' (generated),
// and keeps its share until `go` brings another byte.
pid_t Child(const std::string& path, uint8_t fill, const Pipe& events, const Pipe& go) {
  const pid_t pid = fork();
  if (pid == 0) {
    MachineIdShare share(path, [&] {
      events.Send('g');
      if (go.Receive() == 'x') _exit(3);
      return IdOf(fill);
    });
    events.Send(static_cast<char>(share.id()[0]));
    events.Send(share.generated() ? 'y' : 'n');
    go.Receive();
    _exit(0);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SdkMachineId, ProcessesRunningTogetherGenerateOnce) {
  testing_support::ScopedRoot root;
  const std::string path = (root.path() / "share").string();
  Pipe a_events, a_go, b_events, b_go;
  const pid_t a = Child(path, 0x11, a_events, a_go);
  ASSERT_EQ(a_events.Receive(), 'g');  // a is generating
  const pid_t b = Child(path, 0x22, b_events, b_go);
  a_go.Send('1');
  EXPECT_EQ(a_events.Receive(), 0x11);
  EXPECT_EQ(a_events.Receive(), 'y');
  EXPECT_EQ(b_events.Receive(), 0x11);  // b waited and read a's id
  EXPECT_EQ(b_events.Receive(), 'n');
  // While they hold it, a share in this process reads it as well.
  {
    MachineIdShare mine(path, [] { return IdOf(0x33); });
    EXPECT_FALSE(mine.generated());
    EXPECT_EQ(mine.id(), IdOf(0x11));
  }
  a_go.Send('1');
  b_go.Send('1');
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  // A new set of processes generates again.
  MachineIdShare next(path, [] { return IdOf(0x44); });
  EXPECT_TRUE(next.generated());
  EXPECT_EQ(next.id(), IdOf(0x44));
  EXPECT_EQ(Farsel::FormatMachineId(next.id()), std::string(32, '4'));
}

TEST(SdkMachineId, AProcessDyingWhileGeneratingBlocksNobody) {
  testing_support::ScopedRoot root;
  const std::string path = (root.path() / "share").string();
  Pipe a_events, a_go, b_events, b_go;
  const pid_t a = Child(path, 0x11, a_events, a_go);
  ASSERT_EQ(a_events.Receive(), 'g');
  const pid_t b = Child(path, 0x22, b_events, b_go);  // waits for a
  a_go.Send('x');
  EXPECT_EQ(Wait(a), 3);
  // b is not left waiting: it finds no id and generates its own.
  EXPECT_EQ(b_events.Receive(), 'g');
  b_go.Send('1');
  EXPECT_EQ(b_events.Receive(), 0x22);
  EXPECT_EQ(b_events.Receive(), 'y');
  b_go.Send('1');
  EXPECT_EQ(Wait(b), 0);
}

// A process that keeps generating (stopped, hung) holds the others only a
// while: they then generate the id themselves. The host's pause ends the
// wait at once when it says so (the run's stop). Each case runs in a child,
// so that a wait that never ends fails the test at its deadline.
TEST(SdkMachineId, AHolderThatNeverLetsGoIsWaitedForOnlyAWhile) {
  testing_support::ScopedRoot root;
  const std::string path = (root.path() / "share").string();
  // Another open of the file is another holder, as another process's is.
  const int holder = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the host's pause gives up" : "the wait's own end");
    Pipe events;
    const pid_t child = fork();
    if (child == 0) {
      static int pauses = 0;
      if (stopped) Farsel::SetFileLockPause(+[](std::chrono::milliseconds) { return ++pauses, true; });
      MachineIdShare share(path, [] { return IdOf(0x33); });
      events.Send(static_cast<char>(share.id()[0]));
      events.Send(share.generated() ? 'y' : 'n');
      events.Send(static_cast<char>('0' + pauses));
      _exit(0);
    }
    pollfd p{events.fds[0], POLLIN, 0};
    const bool ended = poll(&p, 1, 120000) == 1;
    if (!ended) kill(child, SIGKILL);
    ASSERT_TRUE(ended) << "the child still waits for the share's lock";
    EXPECT_EQ(events.Receive(), 0x33);
    EXPECT_EQ(events.Receive(), 'y');
    EXPECT_EQ(events.Receive(), stopped ? '1' : '0');
    EXPECT_EQ(Wait(child), 0);
  }
  close(holder);
}

TEST(SdkMachineId, NoShareFileStillGivesAnId) {
  MachineIdShare share("", [] { return IdOf(0xAB); });
  EXPECT_TRUE(share.generated());
  EXPECT_EQ(Farsel::FormatMachineId(share.id()), "abababababababababababababababab");
  testing_support::ScopedRoot root;
  MachineIdShare in_missing_folder((root.path() / "no" / "such").string(), [] { return IdOf(1); });
  EXPECT_EQ(in_missing_folder.id(), IdOf(1));
}

}  // namespace
