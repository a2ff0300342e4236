/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which reads the
 * request head, notes its target, connects to the upstream port and then copies bytes both ways.
 * The workers share the target list, guarded by lock_, and the stop pipe. One byte in that pipe
 * ends the accept loop and the relays, since nobody reads it and the pipe stays readable.
 */
#include "testing/http_peers/forward_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/http_peers/socket_util.h"

namespace http_peers {

namespace {

// Copies bytes both ways until one side closes or stop_fd is readable.
void Relay(int a, int b, int stop_fd) {
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) return;
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // A hang-up or socket error also sets revents without POLLIN; recv then reports it as zero
      // or negative and the relay ends.
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (n <= 0 || !WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

// When the pipe or the listener fails, listen_fd_ stays negative, ok() is false and no thread
// starts.
ForwardProxy::ForwardProxy(uint16_t upstream_port) : upstream_port_(upstream_port) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  listen_fd_ = ListenLoopback(&port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

ForwardProxy::~ForwardProxy() {
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  // The accepting thread is joined first because it appends to workers_; only then can the list be
  // walked without a lock. Descriptors close last, as the threads still poll them.
  if (thread_.joinable()) thread_.join();
  for (auto& worker : workers_) worker.join();
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> ForwardProxy::Targets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return targets_;
}

void ForwardProxy::Serve() {
  for (;;) {
    const int fd = AcceptOrStop(listen_fd_, stop_pipe_[0]);
    if (fd < 0) return;
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void ForwardProxy::Handle(int client) {
  std::string head, extra;
  if (ReadHead(client, &head, &extra)) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Recorded before the upstream connect, so a target shows up even when the client gets a
      // 502.
      std::lock_guard<std::mutex> guard(lock_);
      targets_.push_back(method + " " + target);
    }
    const int upstream = ConnectLoopback(upstream_port_);
    if (upstream < 0) {
      const std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      WriteAll(client, reply.data(), reply.size());
    } else if (method == "CONNECT") {
      const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      // ReadHead may have taken bytes beyond the head off the socket; they go upstream before the
      // relay starts, or they would be lost.
      if (WriteAll(client, reply.data(), reply.size()) && WriteAll(upstream, extra.data(), extra.size())) {
        Relay(client, upstream, stop_pipe_[0]);
      }
      ::close(upstream);
    } else {
      // Absolute form to origin form: "http://host:port/path" -> "/path".
      std::string path = target;
      if (const size_t scheme = path.find("://"); scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      const std::string forwarded = method + " " + path + line.substr(sp2) + head.substr(line.size());
      if (WriteAll(upstream, forwarded.data(), forwarded.size()) && WriteAll(upstream, extra.data(), extra.size())) {
        Relay(client, upstream, stop_pipe_[0]);
      }
      ::close(upstream);
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

}  // namespace http_peers
