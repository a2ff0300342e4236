/*
 * Performs HTTP requests with cpp-httplib and reports the outcome as a phase and a WinHTTP error
 * code, and reads the user's proxy settings from the registry. Perform handles redirects itself:
 * each hop gets a new client, and the caller's sink sees only the reply that ends the chain.
 * Choosing a proxy is separate from sending: SelectProxy turns a proxy list into an endpoint,
 * while Perform uses the one in the request for every hop. CrackUrl is the common gate for
 * addresses, redirect targets included.
 */
#include "platform/http_fallback.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform::http_fallback {

namespace {

// Hops count from 0, so ten redirects are followed and an eleventh ends the request with an error.
constexpr int kMaxRedirects = 10;
constexpr char16_t kInternetSettingsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Accepts 1 to 65535 and writes *port only on success. from_chars stops at the first non-digit, so
// comparing its end with the end of the text is what refuses "80x".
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
  // The brackets are needed to tell an IPv6 address from its port, and they are not stored in
  // *host. An empty pair is refused.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    *host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    // Without brackets the first colon ends the host. A bare "::1" therefore has an empty host and
    // fails, and "fe80::1" fails because ":1" is not a port.
    const size_t colon = text.find(':');
    *host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (host->empty()) return false;
  if (rest.empty()) {
    *port = default_port;
    return true;
  }
  // Anything after the host must be a colon and a valid port, so "host:" and "[::1]x" are refused.
  // *host may already have been written by then.
  return rest.front() == ':' && ParsePort(rest.substr(1), port);
}

// "*" matches any run of characters; both sides already in lower case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // star is the last "*" seen and mark is where the text after its run begins. On a mismatch the
  // run grows by one character and matching resumes after the star. With "*.corp" and "a.b.corp",
  // the first dot matches but "c" meets "b", so the run grows until the second dot fits. Going
  // back only to the latest star is enough.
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

// An entry is tried against the host alone and against host:port, so "intranet" covers every port
// and "intranet:8080" just one. Semicolons, spaces and tabs separate entries.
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
      // "<local>" means a name without dots. The colon test keeps out IPv6 addresses, which often
      // have no dot either.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (WildcardMatch(entry, host) || WildcardMatch(entry, host_port)) return true;
  }
  return false;
}

// Leaves *out untouched on failure. GetIEProxyConfigForCurrentUser relies on this: it ignores the
// result, and an absent value stays at its default.
bool ReadString(const registry::Key& key, std::u16string_view name, std::string* out) {
  uint32_t type = 0;
  std::string data;
  if (key.GetValue(name, &type, &data) != registry::ERROR_SUCCESS) return false;
  if (type != registry::REG_SZ && type != registry::REG_EXPAND_SZ) return false;
  // The value arrives as raw bytes of UTF-16 text. Halving the size drops an odd last byte, and
  // copying into a char16_t buffer avoids reading the bytes through a wrongly typed pointer.
  std::u16string wide(data.size() / 2, u'\0');
  std::copy_n(data.data(), wide.size() * 2, reinterpret_cast<char*>(wide.data()));
  // Cuts at the first NUL, so a stored terminator does not end up in the text. When there is none,
  // find returns npos and min keeps the full length.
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

// Success maps to 0, which Perform treats as "no specific code" when a send failed without a
// reason, and replaces with a code of its own.
uint32_t ErrorOf(httplib::Error error) {
  switch (error) {
    case httplib::Error::Success: return 0;
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress: return ERROR_WINHTTP_CANNOT_CONNECT;
    case httplib::Error::ConnectionTimeout: return ERROR_WINHTTP_TIMEOUT;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return ERROR_WINHTTP_SECURE_FAILURE;
    case httplib::Error::Read:
    case httplib::Error::Write: return ERROR_WINHTTP_CONNECTION_ERROR;
    case httplib::Error::Canceled: return ERROR_WINHTTP_OPERATION_CANCELLED;
    case httplib::Error::ExceedRedirectCount: return ERROR_WINHTTP_REDIRECT_FAILED;
    default: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  }
}

// These errors arise while connecting or setting up TLS, so Perform reports them under the send
// phase; other errors without a response count as receive failures.
bool FailsBeforeSending(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return true;
    default: return false;
  }
}

// Rebuilds the header block from the parsed response: status line, one line per header and a
// closing blank line. The order is that of the library's container, which need not be the order on
// the wire.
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
  // "//host/x" names a new host but inherits the scheme of the current address.
  if (location.rfind("//", 0) == 0) return CrackUrl(scheme + location);
  // Url stores an IPv6 host without brackets, so they are put back here; otherwise CrackUrl would
  // split the address at its first colon.
  const std::string authority =
      scheme + "//" + (base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host) + ":" +
      std::to_string(base.port);
  if (!location.empty() && location.front() == '/') return CrackUrl(authority + location);
  // The search for the last slash starts at the "?", so slashes in the query do not count. For the
  // path "/a/b?x=/c" the folder is "/a/", and "next" resolves to "/a/next".
  const std::string dir = base.path.substr(0, base.path.find_last_of('/', base.path.find('?')) + 1);
  return CrackUrl(authority + dir + location);
}

// Built anew for each hop, because a redirect can change the host, the port and whether TLS is
// used.
std::unique_ptr<httplib::ClientImpl> MakeClient(const Request& request, const Url& url) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.secure) {
    auto ssl = std::make_unique<httplib::SSLClient>(url.host, url.port);
    ssl->enable_server_certificate_verification(true);
    // The system store and the extra bundle, in the context's one store.
    SSL_CTX* context = ssl->ssl_context();
    if (context) SSL_CTX_set_default_verify_paths(context);
    X509_STORE* store = context ? SSL_CTX_get_cert_store(context) : nullptr;
    if (store && !request.extra_ca_bundle.empty()) X509_STORE_load_file(store, request.extra_ca_bundle.c_str());
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_keep_alive(false);
  client->set_follow_location(false);  // followed here, with the scheme rule
  // The sink gets the body bytes as the server sent them, in agreement with any Content-Encoding
  // in the headers it was given.
  client->set_decompress(false);
  // The library takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  client->set_connection_timeout(request.timeouts.connect_ms / 1000, (request.timeouts.connect_ms % 1000) * 1000);
  client->set_write_timeout(request.timeouts.send_ms / 1000, (request.timeouts.send_ms % 1000) * 1000);
  client->set_read_timeout(request.timeouts.receive_ms / 1000, (request.timeouts.receive_ms % 1000) * 1000);
  if (request.proxy) client->set_proxy(request.proxy->host, request.proxy->port);
  return client;
}

// Other 3xx codes, such as 304, reach the caller as ordinary replies.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::optional<Url> CrackUrl(std::string_view text) {
  // Refusing spaces and control characters first keeps line breaks out of the request line and the
  // Host header. The cast matters where char is signed: bytes from 0x80 up would otherwise be
  // negative and be refused too.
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
  // The fragment is for the client alone and is not sent.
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
  // A user who has no such key has no proxy settings, which is a valid answer: the config stays at
  // its defaults.
  if (status == registry::ERROR_FILE_NOT_FOUND) return true;
  if (status != registry::ERROR_SUCCESS) {
    *error = static_cast<uint32_t>(status);
    return false;
  }
  uint32_t flag = 0;
  // The server and bypass list count only while the proxy is switched on; the script address and
  // auto-detection below are independent of that switch.
  if (ReadDword(key, u"ProxyEnable", &flag) && flag == 1) {
    ReadString(key, u"ProxyServer", &config->proxy);
    ReadString(key, u"ProxyOverride", &config->bypass);
  }
  ReadString(key, u"AutoConfigURL", &config->auto_config_url);
  // flag may still hold the value of ProxyEnable, so it is looked at only after this read has
  // succeeded.
  config->auto_detect = ReadDword(key, u"AutoDetect", &flag) && flag == 1;
  return true;
}

// Detection is not attempted: each call fails with the same code and leaves the proxy string
// unwritten.
bool GetProxyForUrl(std::string_view, std::string_view, std::string*, uint32_t* error) {
  *error = ERROR_WINHTTP_AUTODETECTION_FAILED;
  return false;
}

// An entry for the URL's scheme beats a plain one wherever it stands, and the first of each kind
// wins. With "p3;http=p1:81;https=p2:82" an https URL gets p2:82 and an http URL p1:81; with "p3"
// alone both get p3 on port 80.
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
  // A trailing slash would otherwise become part of the port or host text.
  if (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  Endpoint endpoint;
  if (!ParseHostPort(chosen, 80, &endpoint.host, &endpoint.port)) return std::nullopt;
  return endpoint;
}

// Url, method and body are working copies that redirects may change; the request itself stays as
// given, and its headers are filtered again on each hop.
Outcome Perform(const Request& request, const ReplySink& sink) {
  Url url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  for (int hop = 0;; ++hop) {
    auto client = MakeClient(request, url);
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
    // A User-Agent among the caller's headers takes precedence over the separate field.
    if (!req.has_header("User-Agent")) req.headers.emplace("User-Agent", request.user_agent);
    req.body = body;

    // These are declared inside the loop so that each hop starts clean. The two callbacks set them
    // by reference while send runs, and the code after send reads them.
    bool responded = false;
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
        // Returning false drops the redirect's body, but it also makes send report a failure. That
        // is why the flags are read before ok and error below.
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
    const bool ok = client->send(req, response, error);
    if (bad_redirect) return {Phase::kReceive, ERROR_WINHTTP_REDIRECT_FAILED};
    if (next) {
      url = *next;
      // 303 turns any method into a GET, and 301 and 302 do so for a POST. 307 and 308 repeat the
      // same method with its body.
      if (next_status == 303 || ((next_status == 301 || next_status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
      }
      continue;
    }
    if (ok) return {Phase::kDone, 0};
    // Tested before responded, because a sink that stops the transfer leaves both flags set and
    // must be reported as a cancellation, not a broken connection.
    if (stopped) return {Phase::kRead, ERROR_WINHTTP_OPERATION_CANCELLED};
    if (responded) return {Phase::kRead, ErrorOf(error) ? ErrorOf(error) : ERROR_WINHTTP_CONNECTION_ERROR};
    if (FailsBeforeSending(error)) return {Phase::kSend, ErrorOf(error)};
    // No response came although the connection was made, so the failure belongs to the receive
    // phase.
    return {Phase::kReceive, ErrorOf(error) ? ErrorOf(error) : ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
  }
}

}  // namespace platform::http_fallback
