#include "src/boot/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log/logger.h"
#include "platform/process_stop.h"

namespace boot {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP};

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

void SetAction(void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int signal : kStopSignals) ::sigaction(signal, &sa, nullptr);
}

void ClosePipe() {
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

bool StopRequested() { return g_stop_requested.load(); }

StopSignals::StopSignals() {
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
  SetAction(&OnStopSignal);
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  SetAction(SIG_DFL);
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
