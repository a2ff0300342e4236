// The second HTTP stack of the installer, in place of the system's WinHTTP
// service: one request at a time over cpp-httplib and OpenSSL, independent
// of libcurl, so that it still works where a libcurl transfer failed.
//
// What it offers is what the installer's fallback transport needs of WinHTTP:
// cracking a url (http and https only), the user's proxy settings from the
// emulated registry ("Internet Settings" under HKEY_CURRENT_USER), the choice
// of a proxy for a url, and one request whose reply is streamed to the
// caller as it arrives, with the phase at which it failed and a WinHTTP
// error number. Certificates and host names are always verified (system
// store plus an extra bundle the caller names); redirects are followed up to
// 10 times, never from https to http. Nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/ca_bundle.h"

namespace platform::http_fallback {

// WinHTTP error numbers the layer answers.
inline constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr uint32_t ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr uint32_t ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr uint32_t ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

struct Url {
  bool secure = false;  // https
  std::string host;     // without brackets for an IPv6 literal
  uint16_t port = 0;    // 80 / 443 when the url names none
  std::string path;     // path and query, "/" when empty; the fragment is dropped
  bool operator==(const Url&) const = default;
};

// Splits "scheme://host[:port][/path][?query][#fragment]". None for another
// scheme than http or https (letter case ignored), an empty host, user
// information, a bad port, or control characters and blanks.
std::optional<Url> CrackUrl(std::string_view url);

// The user's proxy settings: the HKCU key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings" (values
// "ProxyEnable": REG_DWORD, the proxy list counts only when it is 1;
// "ProxyServer", "ProxyOverride", "AutoConfigURL"; "AutoDetect": REG_DWORD).
struct ProxyConfig {
  bool auto_detect = false;
  std::string auto_config_url;
  std::string proxy;   // "host:port" or "http=host:port;https=host:port"; empty: none
  std::string bypass;  // "<local>;*.example.com;10.*"
};
// A missing key or value means "not set". False with *error only when the
// registry cannot be read.
bool GetIEProxyConfigForCurrentUser(ProxyConfig* config, uint32_t* error);

// The program that runs proxy auto-config scripts: the copy the running
// program carries (the installer, platform/files/embedded_file.h), else
// "nuvarel_proxy_script" in the folder of the running executable, where the
// build puts it beside the test programs (empty when /proc/self/exe cannot
// be read). It is never looked for anywhere else.
std::filesystem::path ProxyScriptProgram();

// The proxies a proxy auto-config script (FindProxyForURL) at
// auto_config_url names for url, as a proxy list for SelectProxy
// ("host:port;host2:port"; empty: connect directly). The script is fetched
// and run by libproxy in `program` (nuvarel_proxy_script), a process of its
// own, as the system's auto-proxy service runs it apart from the program: a
// script that hangs or crashes costs at most `limit`. Only http script
// addresses can be fetched (ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT for any
// other); a script that could not be fetched or run leaves the connection
// direct, as libproxy decides; a program that cannot be started (told once
// on standard error), fails or outlives the limit gives
// ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT. Entries for other than http proxies
// are left out.
bool GetProxyForUrl(std::string_view url, std::string_view auto_config_url, std::string* proxy, uint32_t* error,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    const std::filesystem::path& program = ProxyScriptProgram());

struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The proxy of a proxy list for url: the entry for the url's scheme
// ("https=..."), else an entry without a scheme; none when the list names
// neither, an entry does not parse, or the url's host matches the bypass
// list (entries split by ";" or blanks, "*" matches any run of characters,
// letter case ignored, "<local>" matches a host without a dot).
std::optional<Endpoint> SelectProxy(std::string_view proxy_list, std::string_view bypass, const Url& url);

struct Timeouts {
  int connect_ms = 60000;
  int send_ms = 30000;
  int receive_ms = 30000;
};

struct Request {
  using Clock = std::chrono::steady_clock;

  std::string method = "GET";
  Url url;
  // Sent as given, in order (a header the list names is not added again).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string user_agent;
  std::optional<Endpoint> proxy;
  // Certificate authorities trusted besides the system store (null: none);
  // one that cannot be used fails the request before it connects
  // (ERROR_WINHTTP_SECURE_FAILURE).
  std::shared_ptr<const ca_bundle::Bundle> extra_authorities;
  Timeouts timeouts;
  // The whole request, redirects included, ends by this time
  // (ERROR_WINHTTP_TIMEOUT): a server that answers a byte now and then
  // cannot hold it longer. Every time-out above is cut to what is left.
  Clock::time_point deadline = Clock::time_point::max();
  // Asked about every 100 ms from another thread while the request runs
  // (so it must be safe to call from there); once it answers true, or the
  // process-wide stop (platform/process/process_stop.h) is requested, the request
  // ends within a moment (ERROR_WINHTTP_OPERATION_CANCELLED), whatever it
  // waits for: the host's address, the connection, the server.
  std::function<bool()> stopped;
};

// Where the final response goes as it arrives. Either function may return
// false to stop the transfer (ERROR_WINHTTP_OPERATION_CANCELLED).
struct ReplySink {
  // Status and the raw header block: status line, header lines (each ended
  // by CR LF) and the empty line.
  std::function<bool(int status, const std::string& raw_headers)> on_response;
  // One piece of the body; pieces are small (a few KiB), the body is never
  // held whole.
  std::function<bool(const char* data, size_t size)> on_data;
};

enum class Phase {
  kSend,     // no connection, or the TLS hand-shake failed: nothing was sent
  kReceive,  // sent, but no response arrived
  kRead,     // the response arrived, its body did not come whole
  kDone,     // the whole reply was read
};

// A server's certificate that TLS refused.
struct CertificateRefusal {
  std::string host;  // of the url it was refused for (a redirect's too)
  uint16_t port = 0;
  // OpenSSL's verdict on the chain (an X509_V_ERR_ number); X509_V_OK when
  // the chain holds but does not name the host.
  long verify_result = 0;
};

struct Outcome {
  Outcome() = default;
  Outcome(Phase phase, uint32_t error) : phase(phase), error(error) {}

  Phase phase = Phase::kSend;
  uint32_t error = 0;  // 0 for kDone
  // Set, with ERROR_WINHTTP_SECURE_FAILURE, when the request failed on the
  // server's certificate (not on the hand-shake, nor on a store that could
  // not be had).
  std::optional<CertificateRefusal> refused;
};

// Performs one request. on_response is called once, for the last response
// of a redirect chain, before any of its body. A request past its deadline
// or stopped ends with that error in the phase it had reached. Host names
// (of the url, or of the proxy when there is one) are looked up through
// platform/net/name_lookup.h, so that a stop ends the wait for an address; a
// name without an address gives ERROR_WINHTTP_CANNOT_CONNECT, and the
// addresses a name has are tried in turn until one takes the connection.
Outcome Perform(const Request& request, const ReplySink& sink);

}  // namespace platform::http_fallback
