#include "common/curl_setup/name_resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <vector>

#include "platform/net/name_lookup.h"

namespace curl_setup {

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host and port of url as libcurl reads them; false when it cannot.
// A url without a scheme is read as `default_scheme` would have it, and a
// port that is not written is `default_port` when that is not 0.
bool HostAndPort(const std::string& url, const char* default_scheme, long default_port, std::string* host, long* port) {
  std::unique_ptr<CURLU, UrlFree> parts(curl_url());
  if (!parts) return false;
  const std::string full = url.find("://") == std::string::npos ? std::string(default_scheme) + "://" + url : url;
  if (curl_url_set(parts.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) return false;
  char* text = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK || text == nullptr) return false;
  *host = text;
  curl_free(text);
  text = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_PORT, &text, 0) == CURLUE_OK && text != nullptr) {
    *port = std::strtol(text, nullptr, 10);
    curl_free(text);
    return *port > 0;
  }
  if (default_port != 0) {
    *port = default_port;
    return true;
  }
  if (curl_url_get(parts.get(), CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) {
    return false;
  }
  *port = std::strtol(text, nullptr, 10);
  curl_free(text);
  return *port > 0;
}

bool IsAddress(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

CURLcode ResolveBeforeTransfer(CURL* handle, const std::string& url, const std::string& proxy,
                               std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped,
                               ResolveList* list) {
  std::string host;
  long port = 0;
  // A proxy without a port is at libcurl's 1080 (443 for an https proxy).
  const bool known = proxy.empty()
                         ? HostAndPort(url, "http", 0, &host, &port)
                         : HostAndPort(proxy, "http", proxy.rfind("https://", 0) == 0 ? 443 : 1080, &host, &port);
  if (!known || IsAddress(host)) return CURLE_OK;
  std::vector<std::string> addresses;
  switch (platform::name_lookup::Resolve(host, deadline, stopped, &addresses)) {
    case platform::name_lookup::Result::kFound:
      break;
    case platform::name_lookup::Result::kNoAddress:
      return proxy.empty() ? CURLE_COULDNT_RESOLVE_HOST : CURLE_COULDNT_RESOLVE_PROXY;
    case platform::name_lookup::Result::kTimedOut:
      return CURLE_OPERATION_TIMEDOUT;
    case platform::name_lookup::Result::kStopped:
      return CURLE_ABORTED_BY_CALLBACK;
  }
  // "+host:port:address,[v6 address]": an entry of the handle's name cache
  // that ages as a looked-up one would.
  std::string entry = "+" + host + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) entry += ",";
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  curl_slist* grown = curl_slist_append(list->get(), entry.c_str());
  if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
  list->release();
  list->reset(grown);
  return curl_easy_setopt(handle, CURLOPT_RESOLVE, grown);
}

}  // namespace curl_setup
