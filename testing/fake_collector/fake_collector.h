// A report collector for tests: a TCP server on 127.0.0.1 that speaks the
// reporting SDK's protocol. It holds an RSA key pair made at run time (the
// SDK under test is given its public half), reads each connection's request
// up to the client's end of sending, decrypts and decodes it, keeps every
// event and answers according to its mode:
//
//   ok       a verdict with result code 0
//   fail     a verdict with result code -1
//   close    nothing: the connection is closed without a byte
//   garbage  bytes that are not a frame of this protocol, then close
//   silent   nothing, and the connection stays open until Stop
//   slow     a verdict 0 after a delay (slow_ms)
//
// A request that does not decode is counted and answered by closing (there
// is no session key to answer with). One thread per connection: the thread
// that accepts a connection serves it and then accepts again, and a new
// thread is made only when no other is waiting in accept (a long run makes
// thousands of connections, and a thread each, or a hand-over from an accept
// thread, cost the collector more than the client it measures). Stop ends
// every connection, silent ones too. Used in process by tests and by the
// fake_collector program (fake_collector_main.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fake_collector/collector_crypto.h"
#include "testing/fake_collector/collector_protocol.h"

namespace fake_collector {

enum class Mode { kOk, kFail, kClose, kGarbage, kSilent, kSlow };

// "ok", "fail", "close", "garbage", "silent", "slow".
const char* ModeName(Mode mode);
std::optional<Mode> ParseMode(std::string_view name);

// What the collector answers in garbage mode.
inline constexpr std::string_view kGarbage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

struct Counts {
  int connections = 0;  // accepted
  int requests = 0;     // request frames that decoded
  int events = 0;       // events in them
  int undecodable = 0;  // request frames that did not
  int verdicts = 0;     // verdict frames sent

  nlohmann::json ToJson() const;
};

class FakeCollector {
 public:
  static constexpr int kDefaultSlowMs = 2000;

  struct Options {
    uint16_t port = 0;                    // 0: any free port
    std::shared_ptr<const KeyPair> keys;  // null: KeyPair::ForProcess()
    Mode mode = Mode::kOk;
    int slow_ms = kDefaultSlowMs;
    // Called for every decoded event and every undecodable request, on the
    // connection's thread, one call at a time. Given here, before the
    // collector serves, so that an upload that comes the moment it listens
    // (a client retrying against its port) is not missed.
    std::function<void(const ReceivedEvent&)> event_sink;
    std::function<void(const std::string&)> error_sink;
  };

  static std::unique_ptr<FakeCollector> Start(Options options, std::string* error = nullptr);
  static std::unique_ptr<FakeCollector> Start() { return Start(Options{}); }
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  // Stops accepting, ends every connection and waits for their threads. A
  // connection is reset, as by a server that has gone: the client's upload
  // fails (one whose request was kept is sent again) rather than reading a
  // normal close, which it would count as delivered.
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& public_key_pem() const { return keys_->public_key_pem(); }
  // {"report_server": {"host": "127.0.0.1", "port": <port>, "public_key": <PEM>}}:
  // the deployment settings that point the installer here.
  nlohmann::json DeploymentSettings() const;

  // Applies to requests answered from now on.
  void SetMode(Mode mode, int slow_ms = kDefaultSlowMs);

  std::vector<ReceivedEvent> events() const;
  Counts counts() const;
  // Wait until at least n events (connections) arrived; false at the deadline.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;

 private:
  explicit FakeCollector(Options options) : options_(std::move(options)) {}
  // A connection thread: accepts a connection and serves it, again and
  // again, until Stop.
  void AcceptLoop();
  void Serve(int fd, int number);
  std::optional<std::string> ReadRequest(int fd);
  bool WaitWhileRunning(std::chrono::milliseconds duration);
  void Answer(int fd, const std::optional<DecodedRequest>& request);

  Options options_;
  std::shared_ptr<const KeyPair> keys_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool stopping_ = false;
  int active_ = 0;     // connection threads still running
  int accepting_ = 0;  // of them, those waiting in accept
  // Every connection thread started; Stop joins them once active_ is 0, so
  // none is still ending when the collector (or the process) goes away.
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<ReceivedEvent> events_;
  Counts counts_;
  std::mutex sink_mutex_;  // one sink call at a time, in the order events are kept
};

}  // namespace fake_collector
