/*
 * Serves HTTP/1.1 on a loopback port, over TLS if asked, and misbehaves as a test tells it to:
 * error statuses, stalls, resets, odd lengths and slow bodies. Start opens the port and a thread
 * that accepts connections; each connection gets a thread that answers requests until one of them
 * calls for a close. These threads and the test share the resources, faults, request records and
 * open sockets under one mutex, and one condition variable announces new requests, stalls,
 * releases and the stop. Stop wakes the blocked threads and joins them before the descriptors they
 * use are closed.
 */
#include "testing/range_server/range_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/range_server/test_certificates.h"

namespace range_server {

namespace {

// A connection that has sent more than this without finishing a request head is closed without an
// answer.
constexpr size_t kMaxHead = 16 * 1024;
// The largest single write of a throttled body.
constexpr size_t kChunk = 16 * 1024;
// Unthrottled bodies go out in larger writes, so that a benchmark's fake
// backend is not the slow end of a transfer on loopback.
constexpr size_t kLargeChunk = 256 * 1024;

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // detour over unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The whole text must be a number from 0 up: "12" passes, while "", "12x" and "-1" do not. A
// number too large for 64 bits is refused through the error code.
bool ParseNumber(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 0;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
  }
  // A fault may name a status not listed above; clients go by the number, so any phrase will do.
  return "Status";
}

bool LoadPem(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references to the certificate and key, so both are freed below
  // whether or not this worked. Freeing null is allowed.
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// One accepted connection, plain or TLS.
class RangeServer::Conn {
 public:
  // Takes over the SSL object but not the descriptor, which Serve closes after this object is
  // gone.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  int fd() const { return fd_; }
  // >0 bytes read, 0 at the end or on an error.
  ssize_t Read(char* data, size_t n) {
    if (ssl_ != nullptr) {
      const int r = SSL_read(ssl_, data, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    for (;;) {
      const ssize_t r = ::recv(fd_, data, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : 0;
    }
  }
  bool WriteAll(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w;
      if (ssl_ != nullptr) {
        const int r = SSL_write(ssl_, data, static_cast<int>(n));
        w = r > 0 ? r : -1;
      } else {
        // Without the flag, a peer that has hung up would raise SIGPIPE; with it, send fails and
        // the caller gives up the connection.
        w = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
  // A TCP reset instead of an orderly close.
  void Reset() {
    // Lingering for 0 seconds makes the later close drop unsent data and send a reset. Nothing is
    // sent here yet: the reset goes out when Serve closes the socket.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  std::string pending;  // bytes read past the last request head

 private:
  int fd_;
  SSL* ssl_;
};

// The byte follows from seed and offset alone, so any range of a file of any size can be sent or
// checked without storing the file. The sender and FileMatchesPattern both rely on this, so a
// change here changes both sides together. The multiplications wrap around in unsigned arithmetic.
// Seed 0 at offset 0 stays 0 through each step and gives byte 0.
char RangeServer::PatternByte(uint32_t seed, int64_t offset) {
  uint64_t x = static_cast<uint64_t>(offset) ^ (static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<char>(x & 0xff);
}

std::string RangeServer::PatternBytes(uint32_t seed, int64_t offset, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = PatternByte(seed, offset + static_cast<int64_t>(i));
  return out;
}

// The size is compared first, so extra bytes at the end count as a mismatch. The content is then
// checked in blocks of 1 MiB: a file of 2.5 MiB takes two full blocks and one of half a MiB.
bool RangeServer::FileMatchesPattern(const std::filesystem::path& path, uint32_t seed, int64_t size) {
  constexpr int64_t kBlock = 1 << 20;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != static_cast<uintmax_t>(size) || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::string got(static_cast<size_t>(kBlock), '\0');
  for (int64_t off = 0; off < size; off += kBlock) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, size - off));
    in.read(got.data(), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in.gcount()) != n) return false;
    if (std::string_view(got.data(), n) != PatternBytes(seed, off, n)) return false;
  }
  return true;
}

std::unique_ptr<RangeServer> RangeServer::Start(bool tls, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<RangeServer> {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return nullptr;
  };
  // Held by the smart pointer from the start, so that a failure further down runs the destructor,
  // which releases what has been set up so far.
  std::unique_ptr<RangeServer> server(new RangeServer());
  if (tls) {
    TestCertificates certs;
    if (!MakeTestCertificates(&certs)) return fail("certificates");
    server->ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    if (server->ssl_ctx_ == nullptr || !LoadPem(server->ssl_ctx_, certs.server_cert_pem, certs.server_key_pem)) {
      return fail("tls context");
    }
    server->ca_pem_ = certs.ca_pem;
    char templ[] = "/tmp/range_server.XXXXXX";
    if (mkdtemp(templ) == nullptr) return fail("mkdtemp");
    server->temp_dir_ = templ;
    server->ca_file_ = server->temp_dir_ + "/ca.pem";
    std::ofstream(server->ca_file_, std::ios::binary) << certs.ca_pem;
  }
  server->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd_ < 0) return fail("socket");
  int one = 1;
  ::setsockopt(server->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers of tests running side by side do not
  // collide. getsockname reads the choice back.
  addr.sin_port = 0;
  if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(server->listen_fd_, 64) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);
  // Must exist before the accept thread starts, since that thread polls its reading end.
  if (::pipe2(server->wake_pipe_, O_CLOEXEC) != 0) return fail("pipe");
  // The thread keeps a plain pointer, which stays valid when the unique_ptr is handed to the
  // caller. The destructor joins the thread before the object goes.
  server->accept_thread_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

RangeServer::~RangeServer() {
  Stop();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

void RangeServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A test may stop the server itself before the destructor does so again; the second call finds
    // nothing left to do.
    if (stopping_ && !accept_thread_.joinable() && threads_.empty()) return;
    stopping_ = true;
    // Shut down rather than closed: this wakes a thread blocked in a read or write, while the
    // descriptor number stays taken until Serve closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cond_.notify_all();
  if (wake_pipe_[1] >= 0) {
    const char c = 'x';
    (void)!::write(wake_pipe_[1], &c, 1);
  }
  // Joined first, because this thread adds to threads_; after it has ended the list can no longer
  // grow.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it, since a connection thread needs the mutex to
    // leave open_fds_.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::string RangeServer::Url(const std::string& path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void RangeServer::AddFile(const std::string& path, std::string content) {
  Resource r;
  r.size = static_cast<int64_t>(content.size());
  // Shared, so that the copy of the resource a request takes costs no copy of the bytes and keeps
  // them alive if the path is replaced while a body is being sent.
  r.data = std::make_shared<const std::string>(std::move(content));
  std::lock_guard<std::mutex> lock(mutex_);
  resources_[path] = std::move(r);
}

void RangeServer::AddPatternFile(const std::string& path, int64_t size, uint32_t seed) {
  Resource r;
  r.size = size;
  r.seed = seed;
  std::lock_guard<std::mutex> lock(mutex_);
  resources_[path] = std::move(r);
}

void RangeServer::AddRedirect(const std::string& from, const std::string& to, int64_t length) {
  Resource r;
  r.redirect_to = to;
  r.redirect_length = length;
  std::lock_guard<std::mutex> lock(mutex_);
  resources_[from] = std::move(r);
}

void RangeServer::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request copies the faults once its head has been read, so a change applies to later requests
  // and not to bodies already under way.
  faults_ = faults;
}

void RangeServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set after this call, so a stall reached later passes straight through as
    // well.
    release_stalls_ = true;
  }
  cond_.notify_all();
}

std::vector<RequestRecord> RangeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts the requests since the start, not those since the call: to wait for one more after three,
// pass 4. False on a timeout.
bool RangeServer::WaitForRequests(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool RangeServer::WaitForStalled(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the requests stalled right now; the number falls again when a stall ends.
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stalled_.load() >= n; });
}

// True when the full time has passed, false as soon as the server is stopping, so that a slow body
// does not hold up Stop.
bool RangeServer::Wait(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void RangeServer::AcceptLoop() {
  // OpenSSL writes with write(2): a client that hangs up during a TLS write
  // would raise SIGPIPE and end the test process the server runs in.
  // Blocked here (and so on the connection threads this thread starts), the
  // write fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so that a stop wins over a client that is waiting to
    // be accepted.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between the poll and the accept; that must not end the loop.
    if (fd < 0) continue;
    // Head and body go out in separate writes; without this option a small body could wait until
    // the client has acknowledged the head.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock Stop takes to set it. Either Stop came first and the socket is
    // dropped here, or the socket is in open_fds_ in time for Stop to shut it down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Goes into the record of each request, so that a test can tell which requests shared a
    // connection.
    const int number = ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void RangeServer::Serve(int fd, int number) {
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(ssl_ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
      std::lock_guard<std::mutex> lock(mutex_);
      // Off the list before the close: the kernel may hand out the number again at once, and Stop
      // would then shut down a stranger's descriptor.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
      return;
    }
  }
  {
    // The inner block ends the connection object, and with it the SSL object, before the socket
    // under it is closed.
    Conn conn(fd, ssl);
    for (;;) {
      // Read one request head.
      std::string& buf = conn.pending;
      size_t end;
      // Searched before reading, because a client may send its next request along with the last
      // one, and the head may already be complete in the buffer.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) break;
        char tmp[4096];
        const ssize_t n = conn.Read(tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      if (end == std::string::npos) break;
      // Keeps the line end of the last header and drops the blank line. For "GET /
      // HTTP/1.1\r\n\r\n" the search gives 14: the head is 16 bytes and 18 leave the buffer.
      const std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      if (!HandleRequest(conn, head, number)) break;
    }
    if (ssl != nullptr) ERR_clear_error();
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

bool RangeServer::HandleRequest(Conn& conn, const std::string& head, int number) {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  std::istringstream request_line(line);
  RequestRecord record;
  std::string version;
  request_line >> record.method >> record.path >> version;
  record.connection = number;
  while (std::getline(in, line)) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise end up
    // in the range.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (Lower(line.substr(0, colon)) == "range") record.range = value;
  }

  Faults faults;
  Resource res;
  bool found = false;
  bool fail_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before it is answered, so a request that ends in an error or a stall can be seen by
    // the test too.
    requests_.push_back(record);
    faults = faults_;
    const auto it = resources_.find(record.path);
    if (it != resources_.end()) {
      res = it->second;
      found = true;
    }
    // Taken from the shared faults and not from the copy, under the lock, so two GETs at once
    // cannot both use up the last failure. HEAD requests leave the count alone.
    if (record.method == "GET" && faults_.fail_count > 0 && faults_.fail_status != 0) {
      --faults_.fail_count;
      fail_now = true;
    }
  }
  cond_.notify_all();
  const bool head_only = record.method == "HEAD";

  // An answer without a body. The explicit length of 0 lets the client reuse the connection, so
  // the result is true unless the write fails.
  auto simple = [&](int status, const std::string& extra) {
    return conn.WriteAll("HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extra +
                         "Content-Length: 0\r\n\r\n");
  };
  if (record.method != "GET" && record.method != "HEAD") return simple(405, "Allow: GET, HEAD\r\n");
  if (!found) return simple(404, "");
  if (head_only && faults.head_not_allowed) return simple(405, "Allow: GET\r\n");
  if (head_only && faults.stall_head) {
    // Counted under the lock, so that WaitForStalled never misses it.
    std::unique_lock<std::mutex> lock(mutex_);
    ++stalled_;
    cond_.notify_all();
    cond_.wait(lock, [&] { return stopping_ || release_stalls_; });
    --stalled_;
    if (stopping_) return false;
  }
  if (fail_now) return simple(faults.fail_status, "");

  if (!res.redirect_to.empty()) {
    // A target that begins with a slash is a path on this server and gets its address in front;
    // anything else is sent as it stands.
    const std::string location = res.redirect_to.rfind("/", 0) == 0 ? Url(res.redirect_to) : res.redirect_to;
    std::string out = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n";
    const int64_t length = std::max<int64_t>(res.redirect_length, 0);
    out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    // The answer to HEAD states the length of this filler but must not carry it.
    if (!head_only) out += std::string(static_cast<size_t>(length), 'r');
    return conn.WriteAll(out);
  }

  // Which bytes to send.
  int status = 200;
  int64_t first = 0;
  int64_t last = res.size - 1;
  // Both faults answer a range request with 200 and the full file. They differ in the header
  // further down: no_ranges says "none", ok_for_range still claims "bytes".
  const bool ranged = !record.range.empty() && !faults.no_ranges && !faults.ok_for_range;
  if (ranged) {
    std::string spec = record.range;
    int64_t a = -1, b = -1;
    bool valid = spec.rfind("bytes=", 0) == 0;
    if (valid) {
      spec.erase(0, 6);
      const size_t dash = spec.find('-');
      // One range with a start is understood. The form "bytes=-5", which asks for the last bytes,
      // has no number before the dash and gets 416, as does a list of ranges.
      valid = dash != std::string::npos && spec.find(',') == std::string::npos && ParseNumber(spec.substr(0, dash), a);
      if (valid && dash + 1 < spec.size()) valid = ParseNumber(spec.substr(dash + 1), b) && b >= a;
    }
    // A start at or past the end cannot be met, so a range request for an empty file always gets
    // 416.
    if (!valid || a >= res.size) {
      return simple(416, "Content-Range: bytes */" + std::to_string(res.size) + "\r\n");
    }
    status = 206;
    first = a;
    // An open end or one past the file stops at the last byte. With 1000 bytes, "bytes=900-1999"
    // gives first 900 and last 999, so 100 bytes.
    last = b < 0 ? res.size - 1 : std::min(b, res.size - 1);
  }
  const int64_t length = res.size == 0 ? 0 : last - first + 1;
  // Surplus bytes are added to partial answers only. For 100 bytes asked and an overflow of 10,
  // Content-Length says 110 while Content-Range still names 100.
  const int64_t extra = status == 206 ? faults.overflow_bytes : 0;

  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += faults.no_ranges ? "Accept-Ranges: none\r\n" : "Accept-Ranges: bytes\r\n";
  if (status == 206) {
    const int64_t shown = faults.wrong_content_range ? first + 1 : first;
    out += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(last) + "/" +
           std::to_string(res.size) + "\r\n";
  }
  // Without a length the client can find the end of the body by the close alone; after surplus
  // bytes the connection is not used again either.
  const bool close_after = faults.no_content_length || extra > 0;
  if (head_only && faults.zero_content_length) {
    out += "Content-Length: 0\r\n";
  } else if (!faults.no_content_length) {
    out += "Content-Length: " + std::to_string(length + extra) + "\r\n";
  }
  if (close_after) out += "Connection: close\r\n";
  out += "Content-Type: application/octet-stream\r\n\r\n";
  if (!conn.WriteAll(out)) return false;
  if (head_only) return !close_after;
  if (!SendBody(conn, res, first, length, extra, faults)) return false;
  return !close_after;
}

bool RangeServer::SendBody(Conn& conn, const Resource& res, int64_t offset, int64_t length, int64_t extra,
                           const Faults& faults) {
  const auto started = std::chrono::steady_clock::now();
  int64_t sent = 0;
  const int64_t total = length + extra;
  std::string chunk;
  while (sent < total) {
    // Tested before each write, so a limit of 0 strikes before the first body byte. A limit at or
    // past the end of the body never strikes, since the loop is over by then.
    if (faults.reset_after_bytes >= 0 && sent >= faults.reset_after_bytes) {
      conn.Reset();
      return false;
    }
    if (faults.stall_after_bytes >= 0 && sent >= faults.stall_after_bytes) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++stalled_;
      cond_.notify_all();
      // Waits without a time limit, until the test releases the stall or the server stops. After a
      // release this branch is entered again for later chunks and passes at once.
      cond_.wait(lock, [&] { return stopping_ || release_stalls_; });
      --stalled_;
      if (stopping_) return false;
    }
    // A throttled body goes out a second's worth at most at a time, so that
    // a rate of 1 sends one byte a second rather than a burst and a long
    // silence.
    const int64_t chunk_size = faults.throttle_bytes_per_second > 0
                                   ? std::min<int64_t>(kChunk, faults.throttle_bytes_per_second)
                                   : kLargeChunk;
    int64_t n = std::min<int64_t>(chunk_size, total - sent);
    // Cuts the write so that it ends exactly at the limit. Without throttling, a limit of 100000
    // in a body of 1000000 bytes shortens the first write from 262144 to 100000, and the next
    // round resets. The check at the top of the loop keeps this from becoming 0.
    if (faults.reset_after_bytes >= 0) n = std::min(n, faults.reset_after_bytes - sent);
    if (faults.stall_after_bytes >= 0 && sent < faults.stall_after_bytes) {
      n = std::min(n, faults.stall_after_bytes - sent);
    }
    if (res.data && sent + n <= length) {
      // Bytes held in memory go out as they are, without a copy.
      if (!conn.WriteAll(res.data->data() + offset + sent, static_cast<size_t>(n))) return false;
      sent += n;
      body_bytes_sent_ += n;
      if (!Throttle(started, sent, faults)) return false;
      continue;
    }
    // Reached for pattern files and for a chunk that runs into the surplus, where bytes from
    // different sources have to be put together one by one.
    chunk.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const int64_t pos = sent + i;
      if (pos >= length) {
        chunk[static_cast<size_t>(i)] = 'X';  // bytes beyond what was asked
      } else if (res.data) {
        chunk[static_cast<size_t>(i)] = (*res.data)[static_cast<size_t>(offset + pos)];
      } else {
        chunk[static_cast<size_t>(i)] = PatternByte(res.seed, offset + pos);
      }
    }
    if (!conn.WriteAll(chunk.data(), chunk.size())) return false;
    sent += n;
    body_bytes_sent_ += n;
    if (!Throttle(started, sent, faults)) return false;
  }
  return true;
}

bool RangeServer::Throttle(std::chrono::steady_clock::time_point started, int64_t sent, const Faults& faults) {
  if (faults.throttle_bytes_per_second <= 0) return true;
  // The time is reckoned from the start of the body, so a slow write is made up for and small
  // errors do not add up. At 1000 bytes a second, 500 bytes sent are due after 500000
  // microseconds.
  const auto due = started + std::chrono::microseconds(sent * 1000000 / faults.throttle_bytes_per_second);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  // Behind schedule, or less than a millisecond ahead, it goes on at once. False means the server
  // is stopping and the body should be given up.
  return wait.count() <= 0 || Wait(wait.count());
}

}  // namespace range_server
