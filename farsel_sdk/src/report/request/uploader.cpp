#include "farsel_sdk/src/report/request/uploader.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "farsel_sdk/src/report/transport/transport_mgr.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace {

// The socket is made non-blocking and has no other status flag, so blocking
// mode is one call.
bool SetBlocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

// The first IPv4 address of `host` as getaddrinfo gives it, with `flags`;
// the lookup's return code (0 when it found one).
int LookUp(const std::string& host, int flags, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  if (found == nullptr) return EAI_NONAME;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

// Waits until the connect started on the socket ends; true when it
// connected. Linux reports a failed connect as writable too, with the cause
// in SO_ERROR.
bool WaitConnected(int fd, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int n = poll(&entry, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (entry.revents & POLLOUT) == 0) return false;
    // Writable alone is connected; a failed connect also reports an error or
    // a hang-up, and its cause is asked for to be sure.
    if (entry.revents == POLLOUT) return true;
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

// A host-name lookup on a thread of its own, which shares this state with
// the uploads that wait for it. The fields after `host` are guarded by the
// connections' mutex.
struct Lookup {
  std::string host;
  bool done = false;
  bool found = false;
  in_addr address{};
};

// The sockets of the uploads under way, so that a stop can cut them.
struct OpenConnections {
  std::mutex mutex;
  std::unordered_map<int, TcpConnection*> by_socket;
  bool refusing = false;  // cut: no new connection
  // Uploads waiting for a host-name lookup, and the cuts so far: a waiter
  // that sees the count change was cut.
  size_t resolving = 0;
  uint64_t cuts = 0;
  // Signalled when a lookup ends and at every cut.
  std::condition_variable changed;
  // The lookups under way, one per host: an upload that needs a host that
  // is being looked up waits for that lookup's answer.
  std::unordered_map<std::string, std::shared_ptr<Lookup>> lookups;
};

OpenConnections& Connections() {
  // Never destroyed: uploads may still end while the process exits.
  static OpenConnections* const connections = new OpenConnections;
  return *connections;
}

}  // namespace

size_t TcpConnection::CutAll() {
  OpenConnections& open = Connections();
  std::lock_guard lock(open.mutex);
  open.refusing = true;
  ++open.cuts;
  for (const auto& [fd, connection] : open.by_socket) {
    connection->cut_ = true;
    // Ends a connect wait, a send and a receive at once; the socket stays
    // open (its owner closes it) so the descriptor cannot be reused meanwhile.
    ::shutdown(fd, SHUT_RDWR);
  }
  // And the uploads still waiting for their host's address.
  open.changed.notify_all();
  return open.by_socket.size() + open.resolving;
}

void TcpConnection::AllowNew() {
  OpenConnections& open = Connections();
  std::lock_guard lock(open.mutex);
  open.refusing = false;
}

bool TcpConnection::Resolve(const std::string& host, uint16_t port, sockaddr_in& address) {
  using Clock = std::chrono::steady_clock;
  connect_deadline_ = Clock::now() + std::chrono::microseconds(connect_wait_us_);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (host.empty()) return false;
  // An address written as one needs no lookup, and no thread.
  const int numeric = LookUp(host, AI_NUMERICHOST, address.sin_addr);
  if (numeric == 0) return true;
  if (numeric != EAI_NONAME) return false;

  // A name: the system's lookup takes as long as its resolvers make it (a
  // server that never answers holds it for the resolver's own time-outs),
  // and it cannot be interrupted. It runs on a thread of its own, and this
  // upload waits for it only until the connect wait is over or a stop cuts
  // the uploads; a lookup left behind ends on its own and its result is
  // dropped. Only one lookup of a host runs at a time: uploads that come
  // while it runs wait for its answer rather than start their own, so that
  // retries against a name server that never answers add no threads.
  OpenConnections& open = Connections();
  std::unique_lock lock(open.mutex);
  if (open.refusing) {
    cut_ = true;
    return false;
  }
  std::shared_ptr<Lookup>& slot = open.lookups[host];
  if (!slot) {
    slot = std::make_shared<Lookup>();
    slot->host = host;
    try {
      std::thread([lookup = slot] {
        in_addr found{};
        const bool ok = LookUp(lookup->host, 0, found) == 0;
        OpenConnections& connections = Connections();
        std::lock_guard done(connections.mutex);
        lookup->done = true;
        lookup->found = ok;
        lookup->address = found;
        const auto it = connections.lookups.find(lookup->host);
        if (it != connections.lookups.end() && it->second == lookup) connections.lookups.erase(it);
        connections.changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      open.lookups.erase(host);
      return false;  // no thread to be had
    }
  }
  const std::shared_ptr<Lookup> lookup = slot;
  const uint64_t cuts = open.cuts;
  ++open.resolving;
  open.changed.wait_until(lock, *connect_deadline_, [&] { return lookup->done || open.cuts != cuts; });
  --open.resolving;
  if (open.cuts != cuts) {
    cut_ = true;
    return false;
  }
  if (!lookup->found) return false;  // no address, or the wait ran out
  address.sin_addr = lookup->address;
  return true;
}

bool TcpConnection::ConnectWithTimeout(const sockaddr_in& address) {
  using Clock = std::chrono::steady_clock;
  // After a lookup, what is left of the wait that began with it.
  const Clock::time_point deadline =
      connect_deadline_.value_or(Clock::now() + std::chrono::microseconds(connect_wait_us_));
  Close();
  // Non-blocking from the start, for the connect.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (socket_ < 0) return false;
  {
    OpenConnections& open = Connections();
    std::lock_guard lock(open.mutex);
    if (open.refusing) {
      cut_ = true;
      ::close(socket_);
      socket_ = -1;
      return false;
    }
    open.by_socket[socket_] = this;
  }
  const int buffer = 64 * 1024;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  timeval timeout{};
  timeout.tv_sec = receive_timeout_ms_ / 1000;
  timeout.tv_usec = (receive_timeout_ms_ % 1000) * 1000;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const int rc = connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_error = rc == 0 ? 0 : errno;
  if (!SetBlocking(socket_)) {
    Close();
    return false;
  }
  if (rc == 0) {
    connected_ = true;
    return true;
  }
  if ((connect_error != EINPROGRESS && connect_error != EINTR) || !WaitConnected(socket_, deadline) || cut_) {
    Close();
    return false;
  }
  connected_ = true;
  return true;
}

void TcpConnection::Close() {
  if (socket_ >= 0) {
    // Out of the list before the descriptor is given back to the system.
    OpenConnections& open = Connections();
    std::lock_guard lock(open.mutex);
    open.by_socket.erase(socket_);
    ::close(socket_);
  }
  socket_ = -1;
  connected_ = false;
}

bool TcpUploader::Upload(const std::string& host, uint16_t port, std::string_view request, std::string& response) {
  const bool running = TransportMgr::GetInstance().running.load();
  TcpConnection connection(running ? kConnectWaitUs : kStoppingConnectWaitUs,
                           running ? kReceiveTimeoutMs : kStoppingReceiveTimeoutMs);
  if (request.empty()) return false;
  sockaddr_in address{};
  // A host that does not resolve fails here: connecting to the unset address
  // 0.0.0.0 would reach this machine's own port on Linux.
  if (!connection.Resolve(host, port, address) || !connection.ConnectWithTimeout(address)) return false;
  if (!connection.connected()) return false;

  const int fd = connection.socket();
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL: a server that has gone must fail the send, not raise
    // SIGPIPE in the reporting process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || connection.cut()) return false;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  char chunk[kReadSize];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FARSEL_LOG(Farsel::kError) << "recv failed with error: " << errno;
      return false;
    }
    // A cut connection reads as closed, but the server has said nothing.
    if (connection.cut()) return false;
    if (n == 0) return true;
    response.append(chunk, static_cast<size_t>(n));
    if (response.size() > kMaxResponseSize) return true;
  }
}
