// Uploaders: how one packed request reaches the report server and what it
// answered. FarselUploader::Upload sends the request bytes and collects the
// answer; it returns false when the exchange failed (no connection, a send
// or receive error, a receive time-out) and true when the server closed the
// connection, with whatever it sent before (possibly nothing).
//
// TcpUploader opens one IPv4 TCP connection per upload: a connect bounded by
// a wait (the host name's lookup included), the whole request sent, the sending direction shut down (the
// server's cue), the answer read 512 bytes at a time until the server
// closes. The waits depend on the transport manager's `running` flag when the
// upload starts: 3 s to connect and 3000 ms for each receive while it is set,
// 1 s and 1000 ms while the SDK stops. An answer longer than a frame can be
// (65,535 bytes) is not read further: it is not an answer of this protocol.
//
// A failed receive is logged to the SDK log ("recv failed with error: N").
// TcpConnection::CutAll ends every upload under way at once (the transport's
// stop, when its wait is over), one still waiting for its host's address
// too: a cut upload fails, whatever it read, and so does every upload that
// tries to resolve or connect after it, until AllowNew.
//
// HttpUploader, chosen for any transport type other than TCP, never sends
// and always fails.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class FarselUploader {
 public:
  virtual ~FarselUploader() = default;
  virtual bool Upload(const std::string& host, uint16_t port, std::string_view request, std::string& response) = 0;
};

class TcpUploader : public FarselUploader {
 public:
  static constexpr int64_t kConnectWaitUs = 3'000'000;
  static constexpr int kReceiveTimeoutMs = 3000;
  static constexpr int64_t kStoppingConnectWaitUs = 1'000'000;
  static constexpr int kStoppingReceiveTimeoutMs = 1000;
  static constexpr size_t kReadSize = 512;
  static constexpr size_t kMaxResponseSize = 0xFFFF;

  bool Upload(const std::string& host, uint16_t port, std::string_view request, std::string& response) override;
};

class HttpUploader : public FarselUploader {
 public:
  bool Upload(const std::string& host, uint16_t port, std::string_view request, std::string& response) override {
    return false;
  }
};

// The socket of one upload. Closed by Close or when the object goes.
class TcpConnection {
 public:
  TcpConnection(int64_t connect_wait_us, int receive_timeout_ms)
      : connect_wait_us_(connect_wait_us), receive_timeout_ms_(receive_timeout_ms) {}
  ~TcpConnection() { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The host's first IPv4 address, with the port, into `address`. The
  // connect wait starts here: a name's lookup ends within it (and at a
  // cut), and the connect that follows has what is left of it. False when
  // the host has no address, the wait ran out or the lookup was cut; an
  // address written as numbers is taken as it is. One lookup of a host runs
  // at a time, on a thread of its own: uploads that need the host meanwhile
  // wait for its answer.
  bool Resolve(const std::string& host, uint16_t port, sockaddr_in& address);
  // A new socket connected to the address within the connect wait, with
  // 64 KiB buffers and the receive time-out set. False (the socket closed)
  // when the socket cannot be made or the connect fails or times out.
  bool ConnectWithTimeout(const sockaddr_in& address);
  void Close();

  int socket() const { return socket_; }
  bool connected() const { return connected_; }
  // Whether CutAll ended this connection.
  bool cut() const { return cut_; }

  // Shuts down every open connection of the process (connecting, sending or
  // waiting for an answer); each such upload fails. Gives their number.
  // Connections made later fail at once, until AllowNew.
  static size_t CutAll();
  static void AllowNew();

 private:
  int socket_ = -1;
  bool connected_ = false;
  std::atomic<bool> cut_{false};
  const int64_t connect_wait_us_;
  const int receive_timeout_ms_;
  // Set by Resolve: the end of the connect wait.
  std::optional<std::chrono::steady_clock::time_point> connect_deadline_;
};
