// A server on 127.0.0.1 that accepts every connection and never sends a
// byte: a client hangs in its TLS hand-shake (https) or waiting for the
// response (http) until it gives up or is stopped. What clients send is
// read and dropped; a connection stays open until its client closes it or
// the server goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_peers {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string HostPort() const;

  // Connections accepted so far.
  size_t accepted() const;
  // Waits until at least `count` connections were accepted; false at the
  // deadline.
  bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::vector<int> open_;  // the serving thread's
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  size_t accepted_ = 0;  // guarded by lock_
  std::thread thread_;
};

}  // namespace http_peers
