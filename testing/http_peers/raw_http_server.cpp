/*
 * Serves connections one after another on a single thread: read the head, read the announced body,
 * record both, send the next scripted reply and close. The test's thread reaches the same state
 * through Push and Requests, so the reply queue and the request list are touched only under lock_.
 */
#include "testing/http_peers/raw_http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "testing/http_peers/socket_util.h"

namespace http_peers {

namespace {

// The Content-Length a request head announces; 0 when none.
size_t AnnouncedLength(const std::string& head) {
  // Lowering a copy makes the search ignore case. The pattern is 17 characters long, so for
  // "Content-Length: 12" parsing starts at the space, which strtoull skips, and gives 12.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawReply RawReply::Make(int status, const std::string& header_lines, const std::string& body) {
  // Each header line must bring its own "\r\n"; the one added here is the blank line that ends the
  // head.
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + header_lines + "\r\n" + body, false};
}

RawHttpServer::RawHttpServer() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  listen_fd_ = ListenLoopback(&port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawHttpServer::Push(RawReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  replies_.push_back(std::move(reply));
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void RawHttpServer::Serve() {
  for (;;) {
    const int fd = AcceptOrStop(listen_fd_, stop_pipe_[0]);
    if (fd < 0) return;
    std::string head, body;
    if (ReadHead(fd, &head, &body)) {
      const size_t length = AnnouncedLength(head);
      char chunk[4096];
      // The body may already hold bytes that arrived with the head. If the client closes early,
      // the shorter body is still recorded.
      while (body.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        body.append(chunk, static_cast<size_t>(n));
      }
      RawReply reply;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Recording comes before sending, so a client that has its answer will find its request in
        // Requests().
        requests_.push_back(head + body);
        // With the queue empty last_ is sent again; before the first Push it is blank, so the
        // connection closes without an answer.
        if (!replies_.empty()) {
          last_ = replies_.front();
          replies_.pop_front();
        }
        reply = last_;
      }
      if (!reply.close_at_once) WriteAll(fd, reply.bytes.data(), reply.bytes.size());
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace http_peers
