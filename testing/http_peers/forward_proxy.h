// A forward HTTP proxy for tests on 127.0.0.1 and a free port. It takes
// absolute-form requests ("GET http://host:port/path HTTP/1.1") and CONNECT
// tunnels, records the target each one asks for, and relays the traffic to
// one upstream port on 127.0.0.1 whatever host was named, so tests can name
// hosts that a direct connection cannot reach. One thread per connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_peers {

class ForwardProxy {
 public:
  explicit ForwardProxy(uint16_t upstream_port);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "GET http://h:p/x" or "CONNECT h:p", one entry per request.
  std::vector<std::string> Targets() const;

 private:
  void Serve();
  void Handle(int client);

  uint16_t upstream_port_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace http_peers
