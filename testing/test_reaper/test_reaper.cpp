// Runs one test program and, once it has ended, ends every process it left
// behind: the programs a test starts (installers, peers, X servers and what
// they start in turn) must not outlive the test, whatever its outcome.
//
//   nuvarel_test_reaper PROGRAM [ARGS...]
//
// The reaper makes itself the subreaper of everything below it, so an orphan
// of the test (a grandchild whose parent has died, a daemon that detached
// itself with setsid) is handed to the reaper rather than to init. After the
// test program exits, the reaper kills its remaining children with SIGKILL
// and collects them until none is left. The exit status is the test's own;
// a test killed by a signal is reported as 128 + the signal's number.
//
// The test and everything it starts run without GTK's accessibility bridge
// (NO_AT_BRIDGE=1): a test machine has no accessibility bus, and the bridge
// then leaks what it allocated, which LeakSanitizer rightly reports. The
// product itself keeps the bridge, and a program it starts (a newer
// installer) gets no NO_AT_BRIDGE: so that its bridge, too, finds at once
// that there is no bus, a test without a session bus of its own names one
// where nobody listens. Without an address, D-Bus would start a bus by
// forking in the multi-threaded, sanitized program, and that fork's child
// may hang on a lock another thread held (seen: a newer installer's window
// that never came up).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_test_pid = 0;

// A termination request for the reaper (ctest's time-out, Ctrl-C) goes to the
// test first, so that the test's own teardown can run.
void Forward(int sig) {
  if (g_test_pid > 0) ::kill(g_test_pid, sig);
}

// The pids whose parent is `parent`, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return children;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::strtol(line.c_str() + 5, nullptr, 10) == parent) children.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(dir);
  return children;
}

// Kills and collects every process left below us. Killing a child hands its
// own children to us, so this repeats until we have no child at all.
int ReapLeftovers() {
  int ended = 0;
  for (;;) {
    for (pid_t pid : ChildrenOf(::getpid())) {
      if (::kill(pid, SIGKILL) == 0) ++ended;
    }
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0 && errno == ECHILD) return ended;
    if (done < 0 && errno != EINTR) return ended;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("nuvarel_test_reaper: PR_SET_CHILD_SUBREAPER");
    return 2;
  }

  struct sigaction forward {};
  forward.sa_handler = Forward;
  ::sigemptyset(&forward.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &forward, nullptr);

  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvarel-test-no-bus", 0);

  const pid_t test = ::fork();
  if (test < 0) {
    std::perror("nuvarel_test_reaper: fork");
    return 2;
  }
  if (test == 0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "nuvarel_test_reaper: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  g_test_pid = test;

  // Orphans handed to us while the test runs are collected as they end.
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t done = ::waitpid(-1, &st, 0);
    if (done == test) {
      status = st;
      break;
    }
    if (done < 0 && errno != EINTR) {
      status = 2 << 8;
      break;
    }
  }
  g_test_pid = 0;

  const int left = ReapLeftovers();
  if (left > 0) std::fprintf(stderr, "nuvarel_test_reaper: ended %d process(es) the test left running\n", left);

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 2;
}
