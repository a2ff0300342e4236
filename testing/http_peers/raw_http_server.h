// An HTTP server for tests that answers each connection with scripted raw
// bytes, so that status lines, header names and lengths are exactly what a
// test wants (a Content-Length that is not followed by the body, lower-case
// names, a connection closed before any answer). One connection at a time,
// on 127.0.0.1 and a free port; every request (head and the body its
// Content-Length announces) is recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_peers {

struct RawReply {
  std::string bytes;           // written as they stand, then the connection closes
  bool close_at_once = false;  // close after reading the request, without an answer

  static RawReply Close() { return {"", true}; }
  // "HTTP/1.1 <status> X\r\n" + header lines + "\r\n" + body (the caller
  // writes Content-Length into the lines when it wants one).
  static RawReply Make(int status, const std::string& header_lines, const std::string& body);
};

class RawHttpServer {
 public:
  RawHttpServer();
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;

  // Replies for the next connections, in order; once they are used up the
  // last one served repeats.
  void Push(RawReply reply);
  // Raw requests received so far (head and body).
  std::vector<std::string> Requests() const;

 private:
  void Serve();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::deque<RawReply> replies_;
  RawReply last_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace http_peers
