#include "testing/fake_collector/fake_collector.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace fake_collector {
namespace {

constexpr std::pair<Mode, const char*> kModeNames[] = {{Mode::kOk, "ok"},         {Mode::kFail, "fail"},
                                                       {Mode::kClose, "close"},   {Mode::kGarbage, "garbage"},
                                                       {Mode::kSilent, "silent"}, {Mode::kSlow, "slow"}};

// A request bigger than this is not one of the SDK's (frames end at 64 KiB).
constexpr size_t kMaxRequest = 1 << 20;
// A client that neither sends nor ends its request for this long is dropped.
constexpr int kReadTimeoutSeconds = 10;

// Makes close() reset the connection instead of ending it normally.
void ResetOnClose(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const char* ModeName(Mode mode) {
  for (const auto& [m, name] : kModeNames) {
    if (m == mode) return name;
  }
  return "?";
}

std::optional<Mode> ParseMode(std::string_view name) {
  for (const auto& [m, text] : kModeNames) {
    if (name == text) return m;
  }
  return std::nullopt;
}

nlohmann::json Counts::ToJson() const {
  return {{"connections", connections},
          {"requests", requests},
          {"events", events},
          {"undecodable", undecodable},
          {"verdicts", verdicts}};
}

std::unique_ptr<FakeCollector> FakeCollector::Start(Options options, std::string* error) {
  const auto fail = [&](const std::string& text) -> std::unique_ptr<FakeCollector> {
    if (error) *error = text + ": " + std::strerror(errno);
    return nullptr;
  };
  std::unique_ptr<FakeCollector> collector(new FakeCollector(options));
  collector->keys_ = options.keys ? options.keys : KeyPair::ForProcess();
  if (!collector->keys_) return fail("no RSA key pair");
  collector->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (collector->listen_fd_ < 0) return fail("socket");
  const int yes = 1;
  setsockopt(collector->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.port);
  socklen_t size = sizeof address;
  if (bind(collector->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (listen(collector->listen_fd_, SOMAXCONN) != 0) return fail("listen");
  if (getsockname(collector->listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return fail("getsockname");
  collector->port_ = ntohs(address.sin_port);
  collector->active_ = 1;
  collector->accepting_ = 1;
  {
    // The thread adds the next one to the list under the same lock.
    std::lock_guard lock(collector->mutex_);
    collector->threads_.emplace_back([c = collector.get()] { c->AcceptLoop(); });
  }
  return collector;
}

FakeCollector::~FakeCollector() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void FakeCollector::Stop() {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    stopping_ = true;
    // Wakes connection threads blocked in a read without a word to the
    // client, and the one blocked in accept (Linux ends an accept on a
    // listening socket shut down). Each connection is then reset as it is
    // closed: a client that saw it closed normally could take the request
    // for delivered although it was never read to its end.
    for (int fd : open_fds_) {
      ResetOnClose(fd);
      shutdown(fd, SHUT_RD);
    }
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  }
  cond_.notify_all();
  cond_.wait(lock, [&] { return active_ == 0; });
  // No thread starts another once stopping: the list is complete. A thread
  // that counted itself out may still be returning; joined, it is gone.
  std::vector<std::thread> threads;
  threads.swap(threads_);
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
}

nlohmann::json FakeCollector::DeploymentSettings() const {
  return {{"report_server", {{"host", "127.0.0.1"}, {"port", port_}, {"public_key", public_key_pem()}}}};
}

void FakeCollector::SetMode(Mode mode, int slow_ms) {
  std::lock_guard lock(mutex_);
  options_.mode = mode;
  options_.slow_ms = slow_ms;
}

std::vector<ReceivedEvent> FakeCollector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Counts FakeCollector::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool FakeCollector::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

bool FakeCollector::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] { return counts_.connections >= n; });
}

void FakeCollector::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    int number = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        if (fd >= 0) {
          ResetOnClose(fd);
          close(fd);
        }
        --accepting_;
        --active_;
        cond_.notify_all();
        return;
      }
      if (fd < 0) continue;
      number = ++counts_.connections;
      open_fds_.push_back(fd);
      // The next connection needs a thread waiting for it: this one is busy
      // until its connection ends (a silent one, until Stop).
      if (--accepting_ == 0) {
        ++accepting_;
        ++active_;
        threads_.emplace_back([this] { AcceptLoop(); });
      }
      cond_.notify_all();
    }
    Serve(fd, number);
    std::lock_guard lock(mutex_);
    ++accepting_;
  }
}

std::optional<std::string> FakeCollector::ReadRequest(int fd) {
  timeval timeout{kReadTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return request;
    request.append(chunk, static_cast<size_t>(n));
    if (request.size() > kMaxRequest) return std::nullopt;
  }
}

bool FakeCollector::WaitWhileRunning(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !cond_.wait_for(lock, duration, [&] { return stopping_; });
}

void FakeCollector::Serve(int fd, int number) {
  const std::optional<std::string> bytes = ReadRequest(fd);
  std::optional<DecodedRequest> request;
  std::string error = "request not read to its end";
  if (bytes) request = DecodeRequestFrame(*keys_, *bytes, &error);
  {
    // The sinks run outside mutex_ (a program's sink may block on its
    // output) but one at a time and in the order the events were kept.
    std::lock_guard sink_lock(sink_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (request) {
        ++counts_.requests;
        for (ReceivedEvent& event : request->events) {
          event.connection = number;
          ++counts_.events;
          events_.push_back(event);
        }
      } else {
        ++counts_.undecodable;
      }
    }
    // The sinks were given before the collector served and never change.
    if (request && options_.event_sink) {
      for (const ReceivedEvent& event : request->events) options_.event_sink(event);
    }
    if (!request && options_.error_sink) options_.error_sink("connection " + std::to_string(number) + ": " + error);
  }
  cond_.notify_all();
  if (bytes) Answer(fd, request);

  std::lock_guard lock(mutex_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  close(fd);
  cond_.notify_all();
}

void FakeCollector::Answer(int fd, const std::optional<DecodedRequest>& request) {
  Mode mode;
  int slow_ms;
  {
    std::lock_guard lock(mutex_);
    mode = options_.mode;
    slow_ms = options_.slow_ms;
  }
  switch (mode) {
    case Mode::kClose:
      return;
    case Mode::kGarbage:
      SendAll(fd, kGarbage);
      return;
    case Mode::kSilent:
      WaitWhileRunning(std::chrono::hours(24));
      return;
    case Mode::kSlow:
      if (!WaitWhileRunning(std::chrono::milliseconds(slow_ms))) return;
      break;
    case Mode::kOk:
    case Mode::kFail:
      break;
  }
  if (!request) return;
  const std::optional<std::string> frame = EncodeResponseFrame(request->session_key, mode == Mode::kFail ? -1 : 0);
  if (frame && SendAll(fd, *frame)) {
    std::lock_guard lock(mutex_);
    ++counts_.verdicts;
  }
}

}  // namespace fake_collector
