#include "src/boot/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log/logger.h"
#include "platform/process/process_stop.h"

namespace boot {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr size_t kSignalCount = std::size(kStopSignals);

// The action each signal had before, and whether it is caught now: one the
// parent set to be ignored (nohup) stays ignored.
struct sigaction g_old_actions[kSignalCount];
bool g_caught[kSignalCount] = {};

// The pipe from the signal handler to the watcher: read end, write end.
int g_pipe[2] = {-1, -1};

std::mutex g_mutex;
std::function<void(int)> g_handler;  // guarded by g_mutex
int g_pending = 0;                   // a signal caught before OnStop; guarded by g_mutex
std::atomic<bool> g_stop_requested{false};

extern "C" void OnStopSignal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // The write end does not block: with the pipe full, the stop is on its way.
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignalCount; ++i) {
    g_caught[i] = false;
    if (::sigaction(kStopSignals[i], nullptr, &g_old_actions[i]) != 0) continue;
    if (g_old_actions[i].sa_handler == SIG_IGN) continue;
    g_caught[i] = ::sigaction(kStopSignals[i], &sa, nullptr) == 0;
  }
}

// Gives the caught signals their actions from before, or ignores them.
void ReleaseSignals(StopSignals::AtEnd at_end) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (!g_caught[i]) continue;
    ::sigaction(kStopSignals[i], at_end == StopSignals::AtEnd::kIgnore ? &ignore : &g_old_actions[i], nullptr);
    g_caught[i] = false;
  }
}

void ClosePipe() {
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

bool StopRequested() { return g_stop_requested.load(); }

StopSignals::StopSignals(AtEnd at_end) : at_end_(at_end) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    ClosePipe();
    return;
  }
  CatchSignals();
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  ReleaseSignals(at_end_);
  const unsigned char end = 0;
  (void)!::write(g_pipe[1], &end, 1);
  watcher_.join();
  ClosePipe();
  std::lock_guard lock(g_mutex);
  g_handler = nullptr;
  g_pending = 0;
  g_stop_requested.store(false);
}

void StopSignals::OnStop(std::function<void(int signal)> handler) {
  int pending = 0;
  {
    std::lock_guard lock(g_mutex);
    g_handler = handler;
    pending = std::exchange(g_pending, 0);
  }
  if (pending != 0 && handler) handler(pending);
}

void StopSignals::Watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    LogCallSite("signal {} received: the run stops")(static_cast<int>(byte));
    g_stop_requested.store(true);
    platform::RequestProcessStop();
    std::function<void(int)> handler;
    {
      std::lock_guard lock(g_mutex);
      if (g_handler) {
        handler = g_handler;
      } else if (g_pending == 0) {
        g_pending = byte;
      }
    }
    if (handler) handler(byte);
  }
}

}  // namespace boot
