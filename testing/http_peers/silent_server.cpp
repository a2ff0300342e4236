/*
 * One thread polls the stop pipe, the listener and every open client together, so many silent
 * connections need no thread each. The list of open clients belongs to that thread and has no
 * lock; only the accepted count is shared, and a condition variable wakes waiting tests when it
 * grows.
 */
#include "testing/http_peers/silent_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/http_peers/socket_util.h"

namespace http_peers {

SilentServer::SilentServer() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  listen_fd_ = ListenLoopback(&port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

SilentServer::~SilentServer() {
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // Safe to read without a lock only because the serving thread has been joined.
  for (const int fd : open_) ::close(fd);
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string SilentServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

size_t SilentServer::accepted() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accepted_;
}

bool SilentServer::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

void SilentServer::Serve() {
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt each round, since clients come and go: slot 0 is the stop pipe, slot 1 the listener,
    // and clients start at 2.
    fds.assign({{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    for (const int fd : open_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Bytes of the clients are dropped; a client that closed is let go.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[4096];
      // MSG_DONTWAIT keeps one client from blocking the loop that serves them all; EAGAIN and
      // EINTR leave the connection open.
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i].fd);
        std::erase(open_, fds[i].fd);
      }
    }
    // Accepting comes after the client pass, because the kernel may reuse a descriptor number just
    // closed there, and the entries in fds would then mean another connection.
    if (fds[1].revents != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        open_.push_back(fd);
        std::lock_guard<std::mutex> guard(lock_);
        ++accepted_;
        changed_.notify_all();
      }
    }
  }
}

}  // namespace http_peers
