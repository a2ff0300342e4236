#include "platform/net/http_fallback.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files/embedded_file.h"
#include "platform/machine/text.h"
#include "platform/net/name_lookup.h"
#include "platform/process/process.h"
#include "platform/process/process_stop.h"
#include "platform/store/registry.h"

namespace platform::http_fallback {

namespace {

constexpr int kMaxRedirects = 10;
constexpr char16_t kInternetSettingsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "host[:port]" or "[v6][:port]"; default_port when none is written.
bool ParseHostPort(std::string_view text, uint16_t default_port, std::string* host, uint16_t* port) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    *host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    *host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (host->empty()) return false;
  if (rest.empty()) {
    *port = default_port;
    return true;
  }
  return rest.front() == ':' && ParsePort(rest.substr(1), port);
}

// "*" matches any run of characters; both sides already in lower case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(std::string_view bypass, const Url& url) {
  const std::string host = Lower(url.host);
  const std::string host_port = host + ":" + std::to_string(url.port);
  size_t pos = 0;
  while (pos < bypass.size()) {
    const size_t end = bypass.find_first_of("; \t", pos);
    const std::string entry = Lower(bypass.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? bypass.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (WildcardMatch(entry, host) || WildcardMatch(entry, host_port)) return true;
  }
  return false;
}

bool ReadString(const registry::Key& key, std::u16string_view name, std::string* out) {
  uint32_t type = 0;
  std::string data;
  if (key.GetValue(name, &type, &data) != registry::ERROR_SUCCESS) return false;
  if (type != registry::REG_SZ && type != registry::REG_EXPAND_SZ) return false;
  std::u16string wide(data.size() / 2, u'\0');
  std::copy_n(data.data(), wide.size() * 2, reinterpret_cast<char*>(wide.data()));
  wide.resize(std::min(wide.size(), wide.find(u'\0')));
  *out = text::Utf16ToUtf8(wide);
  return true;
}

bool ReadDword(const registry::Key& key, std::u16string_view name, uint32_t* out) {
  uint32_t type = 0;
  std::string data;
  if (key.GetValue(name, &type, &data) != registry::ERROR_SUCCESS) return false;
  if (type != registry::REG_DWORD || data.size() != 4) return false;
  std::copy_n(data.data(), 4, reinterpret_cast<char*>(out));
  return true;
}

uint32_t ErrorOf(httplib::Error error) {
  switch (error) {
    case httplib::Error::Success:
      return 0;
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case httplib::Error::ConnectionTimeout:
      return ERROR_WINHTTP_TIMEOUT;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case httplib::Error::Read:
    case httplib::Error::Write:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case httplib::Error::Canceled:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case httplib::Error::ExceedRedirectCount:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    default:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  }
}

bool FailsBeforeSending(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return true;
    default:
      return false;
  }
}

std::string RawHeaders(const httplib::Response& response) {
  std::string text = (response.version.empty() ? std::string("HTTP/1.1") : response.version) + " " +
                     std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

// The target of a Location header seen from base.
std::optional<Url> ResolveLocation(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return CrackUrl(location);
  const std::string scheme = base.secure ? "https:" : "http:";
  if (location.rfind("//", 0) == 0) return CrackUrl(scheme + location);
  const std::string authority = scheme + "//" +
                                (base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host) + ":" +
                                std::to_string(base.port);
  if (!location.empty() && location.front() == '/') return CrackUrl(authority + location);
  const std::string dir = base.path.substr(0, base.path.find_last_of('/', base.path.find('?')) + 1);
  return CrackUrl(authority + dir + location);
}

// A time-out in milliseconds cut to what is left before the deadline, plus
// a second: the watchdog ends the request at the deadline itself, and so
// tells why.
int Clamp(int timeout_ms, Request::Clock::time_point deadline) {
  if (deadline == Request::Clock::time_point::max()) return timeout_ms;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Request::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1000, 1, timeout_ms));
}

void SetTimeout(int ms, const std::function<void(time_t, time_t)>& set) { set(ms / 1000, (ms % 1000) * 1000); }

// OpenSSL writes with write(2): a write to a connection that the watchdog
// shut down (the hand-shake, the TLS close, a body under way) would raise
// SIGPIPE and end the program. While a request runs, SIGPIPE is blocked on
// its thread, so such a write fails with EPIPE; one it raised is taken
// before the thread's mask is restored.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~ScopedSigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Watches one hop of a request (the host's lookup and the connection) for
// its deadline, its stop and the process-wide stop, from a thread of its
// own, and shuts the connection's socket down when one comes: a wait in any
// phase (connecting, the TLS hand-shake, sending, waiting for the response,
// reading the body) then ends at once; the lookup watches fired(). The
// client's own stop() cannot do that: it takes the lock that the client
// holds while it connects and shakes hands. The watchdog keeps a duplicate
// of every socket the client makes (SocketMade), so the shutdown reaches
// that connection even when the client has closed its own descriptor, never
// another file that reused the number; a socket made after the cut is shut
// down at once. A stop that came before the watch began fires it at once.
class Watchdog {
 public:
  explicit Watchdog(const Request& request) : request_(request) {
    if (const uint32_t why = Check()) {
      fired_.store(why);
      return;
    }
    thread_ = std::thread([this] { Watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) ::close(socket_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches the sockets that client makes.
  void Attach(httplib::ClientImpl* client) {
    client->set_socket_options([this](socket_t fd) { SocketMade(fd); });
  }

  // 0 while nothing came; else the error the request ends with.
  uint32_t fired() const { return fired_.load(); }

 private:
  // On the requesting thread, for each socket the client makes, before it
  // connects.
  void SocketMade(socket_t fd) {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fired_.load() != 0) Cut();
  }
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!done_ && fired_.load() == 0) {
      wake_.wait_until(lock, std::min(Request::Clock::now() + kTick, request_.deadline), [this] { return done_; });
      if (done_) break;
      // The stop is asked without the lock: it is the caller's code.
      lock.unlock();
      const uint32_t why = Check();
      lock.lock();
      if (why != 0) {
        fired_.store(why);
        Cut();
      }
    }
  }
  uint32_t Check() const {
    if (Request::Clock::now() >= request_.deadline) return ERROR_WINHTTP_TIMEOUT;
    if (ProcessStopRequested() || (request_.stopped && request_.stopped())) return ERROR_WINHTTP_OPERATION_CANCELLED;
    return 0;
  }
  // Under mutex_. Wakes every wait on the socket (poll, connect, read,
  // write); the client sees its connection closed.
  void Cut() {
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  static constexpr std::chrono::milliseconds kTick{100};
  const Request& request_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  int socket_ = -1;    // guarded by mutex_: the duplicate of the client's latest socket
  std::atomic<uint32_t> fired_{0};
  std::thread thread_;
};

// A client for url that connects to `address` (of the url's host, or of the
// proxy when there is one) without looking a name up itself; certificates
// are still checked against the url's host name. Null when the verification
// store cannot be had (the system's paths, or an extra bundle that cannot be
// used).
std::unique_ptr<httplib::ClientImpl> MakeClient(const Request& request, const Url& url, const std::string& address) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.secure) {
    auto ssl = std::make_unique<httplib::SSLClient>(url.host, url.port);
    ssl->enable_server_certificate_verification(true);
    // The system store and the extra bundle, in the context's one store.
    // Without them the hand-shake fails: a store that lacks what the
    // caller asked for must not verify a peer with less.
    SSL_CTX* context = ssl->ssl_context();
    X509_STORE* store = context ? SSL_CTX_get_cert_store(context) : nullptr;
    if (store == nullptr || SSL_CTX_set_default_verify_paths(context) != 1 ||
        (request.extra_authorities && !request.extra_authorities->AddTo(store))) {
      return nullptr;
    }
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_keep_alive(false);
  client->set_follow_location(false);  // followed here, with the scheme rule
  client->set_decompress(false);
  SetTimeout(Clamp(request.timeouts.connect_ms, request.deadline),
             [&](time_t sec, time_t usec) { client->set_connection_timeout(sec, usec); });
  SetTimeout(Clamp(request.timeouts.send_ms, request.deadline),
             [&](time_t sec, time_t usec) { client->set_write_timeout(sec, usec); });
  SetTimeout(Clamp(request.timeouts.receive_ms, request.deadline),
             [&](time_t sec, time_t usec) { client->set_read_timeout(sec, usec); });
  if (request.proxy) {
    client->set_proxy(address, request.proxy->port);
  } else {
    client->set_hostname_addr_map({{url.host, address}});
  }
  return client;
}

// Runs the proxy script program for url and the script at script_url and
// returns its answer, one url per line; none when it could not be started,
// failed or outlived the limit (it is then killed).
std::optional<std::string> RunProxyScript(const std::filesystem::path& program, const std::string& url,
                                          const std::string& script_url, std::chrono::milliseconds limit) {
  constexpr size_t kMaxAnswer = 64 * 1024;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  process::SpawnOptions options;
  options.stdout_fd = fds[1];
  options.stderr_fd = STDERR_FILENO;
  int spawn_error = 0;
  std::optional<process::Process> child =
      process::Spawn(program, {program.string(), url, script_url}, options, &spawn_error);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    // Once per run: every request of a run that has a script comes here.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      std::fprintf(stderr, "http_fallback: proxy scripts cannot be run: %s: %s\n", program.c_str(),
                   std::strerror(spawn_error));
    }
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  bool complete = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd poll_fd{fds[0], POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    if (answer.size() + static_cast<size_t>(n) > kMaxAnswer) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!complete) child->Kill();
  uint32_t exit_code = 0;
  if (child->Wait(std::nullopt, &exit_code) != process::WaitResult::kExited) return std::nullopt;
  if (!complete || exit_code != 0) return std::nullopt;
  return answer;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<Url> CrackUrl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(text.substr(0, scheme_end));
  Url url;
  if (scheme == "https") {
    url.secure = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!ParseHostPort(authority, url.secure ? 443 : 80, &url.host, &url.port)) return std::nullopt;
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (url.path.front() == '?') url.path.insert(0, "/");
  return url;
}

bool GetIEProxyConfigForCurrentUser(ProxyConfig* config, uint32_t* error) {
  *config = ProxyConfig();
  registry::Key key;
  const registry::Status status =
      registry::OpenKey(registry::Root::kCurrentUser, kInternetSettingsKey, registry::KEY_QUERY_VALUE, &key);
  if (status == registry::ERROR_FILE_NOT_FOUND) return true;
  if (status != registry::ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(status);
    return false;
  }
  uint32_t flag = 0;
  if (ReadDword(key, u"ProxyEnable", &flag) && flag == 1) {
    ReadString(key, u"ProxyServer", &config->proxy);
    ReadString(key, u"ProxyOverride", &config->bypass);
  }
  ReadString(key, u"AutoConfigURL", &config->auto_config_url);
  config->auto_detect = ReadDword(key, u"AutoDetect", &flag) && flag == 1;
  return true;
}

std::filesystem::path ProxyScriptProgram() {
  if (auto carried = embedded_file::Stage(embedded_file::kType, embedded_file::kProxyScriptProgram)) return *carried;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / "nuvarel_proxy_script";
}

bool GetProxyForUrl(std::string_view url, std::string_view auto_config_url, std::string* proxy, uint32_t* error,
                    std::chrono::milliseconds limit, const std::filesystem::path& program) {
  proxy->clear();
  const std::optional<Url> script = CrackUrl(auto_config_url);
  if (!script || script->secure || !CrackUrl(url)) {
    *error = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    return false;
  }
  const std::optional<std::string> answer =
      RunProxyScript(program, std::string(url), std::string(auto_config_url), limit);
  if (!answer) {
    *error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    return false;
  }
  // One libproxy url per line: "direct://", "http://host:port", ...
  size_t pos = 0;
  while (pos < answer->size()) {
    size_t end = answer->find('\n', pos);
    if (end == std::string::npos) end = answer->size();
    const std::string entry = answer->substr(pos, end - pos);
    pos = end + 1;
    if (entry == "direct://") break;  // what follows is never reached
    if (entry.rfind("http://", 0) != 0) continue;
    std::string host_port = entry.substr(7);
    if (!host_port.empty() && host_port.back() == '/') host_port.pop_back();
    std::string host;
    uint16_t port = 0;
    if (!ParseHostPort(host_port, 80, &host, &port)) continue;
    if (!proxy->empty()) *proxy += ";";
    *proxy += host_port;
  }
  return true;
}

std::optional<Endpoint> SelectProxy(std::string_view proxy_list, std::string_view bypass, const Url& url) {
  if (Bypassed(bypass, url)) return std::nullopt;
  const std::string wanted = url.secure ? "https" : "http";
  std::optional<std::string> plain, for_scheme;
  size_t pos = 0;
  while (pos < proxy_list.size()) {
    const size_t end = proxy_list.find_first_of("; \t", pos);
    std::string_view entry = proxy_list.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? proxy_list.size() : end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!plain) plain = std::string(entry);
    } else if (Lower(entry.substr(0, eq)) == wanted && !for_scheme) {
      for_scheme = std::string(entry.substr(eq + 1));
    }
  }
  std::string chosen = for_scheme ? *for_scheme : plain.value_or("");
  if (chosen.empty()) return std::nullopt;
  // An entry may carry the proxy's own scheme ("http://proxy:8080").
  if (const size_t sep = chosen.find("://"); sep != std::string::npos) {
    if (Lower(chosen.substr(0, sep)) != "http") return std::nullopt;
    chosen.erase(0, sep + 3);
  }
  if (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  Endpoint endpoint;
  if (!ParseHostPort(chosen, 80, &endpoint.host, &endpoint.port)) return std::nullopt;
  return endpoint;
}

Outcome Perform(const Request& request, const ReplySink& sink) {
  const ScopedSigpipeBlock no_sigpipe;
  Url url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  bool responded = false;
  for (int hop = 0;; ++hop) {
    if (Request::Clock::now() >= request.deadline) {
      return {responded ? Phase::kRead : Phase::kSend, ERROR_WINHTTP_TIMEOUT};
    }
    if (ProcessStopRequested() || (request.stopped && request.stopped())) {
      return {responded ? Phase::kRead : Phase::kSend, ERROR_WINHTTP_OPERATION_CANCELLED};
    }
    httplib::Request req;
    req.method = method;
    req.path = url.path;
    for (const auto& [name, value] : request.headers) {
      // After a redirect that turned a post into a get, its body headers go.
      if (body.empty() && method == "GET" && (Lower(name) == "content-length" || Lower(name) == "content-type")) {
        continue;
      }
      req.headers.emplace(name, value);
    }
    if (!req.has_header("User-Agent")) req.headers.emplace("User-Agent", request.user_agent);
    req.body = body;

    bool stopped = false;
    bool bad_redirect = false;
    std::optional<Url> next;
    int next_status = 0;
    req.response_handler = [&](const httplib::Response& response) {
      if (IsRedirect(response.status) && response.has_header("Location")) {
        next = ResolveLocation(url, response.get_header_value("Location"));
        // Never from https down to http, and only to http or https.
        if (!next || (url.secure && !next->secure) || hop >= kMaxRedirects) {
          bad_redirect = true;
          next.reset();
        }
        next_status = response.status;
        return false;
      }
      responded = true;
      if (sink.on_response && !sink.on_response(response.status, RawHeaders(response))) {
        stopped = true;
        return false;
      }
      return true;
    };
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      if (sink.on_data && !sink.on_data(data, size)) {
        stopped = true;
        return false;
      }
      return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    long verify_result = X509_V_OK;
    uint32_t cut = 0;
    bool ok = false;
    {
      Watchdog watchdog(request);
      // The host is looked up here, where the stop reaches the wait, never
      // by the client (its lookup cannot be cut).
      std::vector<std::string> addresses;
      const name_lookup::Result found = name_lookup::Resolve(
          request.proxy ? request.proxy->host : url.host, request.deadline,
          [&watchdog] { return watchdog.fired() != 0; }, &addresses);
      switch (found) {
        case name_lookup::Result::kFound:
          break;
        case name_lookup::Result::kNoAddress:
          return {Phase::kSend, ERROR_WINHTTP_CANNOT_CONNECT};
        case name_lookup::Result::kTimedOut:
          return {Phase::kSend, ERROR_WINHTTP_TIMEOUT};
        case name_lookup::Result::kStopped:
          return {Phase::kSend, watchdog.fired() != 0 ? watchdog.fired() : ERROR_WINHTTP_OPERATION_CANCELLED};
      }
      // Each address in turn while none takes the connection.
      for (size_t i = 0; i < addresses.size(); ++i) {
        auto client = MakeClient(request, url, addresses[i]);
        // No verification store: refused before anything goes out.
        if (!client) return {Phase::kSend, ERROR_WINHTTP_SECURE_FAILURE};
        watchdog.Attach(client.get());
        error = httplib::Error::Success;
        ok = client->send(req, response, error);
        cut = watchdog.fired();
        if (error == httplib::Error::SSLServerVerification) {
          verify_result = static_cast<httplib::SSLClient*>(client.get())->get_openssl_verify_result();
        }
        if (ok || cut != 0 || error != httplib::Error::Connection) break;
      }
    }
    if (cut != 0) {
      // Ended by the deadline or the stop (a reply that was complete in
      // the meantime still counts).
      if (ok && !next && !bad_redirect) return {Phase::kDone, 0};
      return {responded ? Phase::kRead : Phase::kReceive, cut};
    }
    if (bad_redirect) return {Phase::kReceive, ERROR_WINHTTP_REDIRECT_FAILED};
    if (next) {
      url = *next;
      if (next_status == 303 || ((next_status == 301 || next_status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
      }
      continue;
    }
    if (ok) return {Phase::kDone, 0};
    if (stopped) return {Phase::kRead, ERROR_WINHTTP_OPERATION_CANCELLED};
    if (responded) return {Phase::kRead, ErrorOf(error) ? ErrorOf(error) : ERROR_WINHTTP_CONNECTION_ERROR};
    if (error == httplib::Error::SSLServerVerification) {
      Outcome refused(Phase::kSend, ErrorOf(error));
      refused.refused = CertificateRefusal{url.host, url.port, verify_result};
      return refused;
    }
    if (FailsBeforeSending(error)) return {Phase::kSend, ErrorOf(error)};
    return {Phase::kReceive, ErrorOf(error) ? ErrorOf(error) : ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
  }
}

}  // namespace platform::http_fallback
