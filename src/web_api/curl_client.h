// A signed request to the web API: besides the business id and the device
// id, it carries a timestamp, a nonce and an MD5 signature over body,
// timestamp, signing key and nonce. One client serves one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/web_client/response.h"

namespace web_client::curl {

class CurlClient {
 public:
  // Business id "pc_wuk", the deployment's signing key, no time-outs, no
  // proxy, signed by Sign.
  CurlClient();

  // Fills in nonce (cryptographic random) and timestamp (ms since 1970),
  // runs on_before_request, sets Content-Type, Content-Length and the
  // business id, and posts body to url with the header map in key order.
  Response Post();

  // The default hook: adds "Raz-Access-Nonce", "Raz-Access-Timestamp",
  // "Raz-Access-Signature" and "Raz-Access-Guid".
  void Sign();

  uint32_t nonce = 0;
  int64_t timestamp = 0;
  std::string proxy;
  std::string business_id = "pc_wuk";
  std::string signing_key;  // used only in the signature, never sent
  int32_t connect_timeout_ms = 0;
  int32_t timeout_ms = 0;
  std::map<std::string, std::string> headers;
  std::string url;
  std::string body;
  std::function<void(CurlClient&)> on_before_request;
};

// Lower-case MD5 hex of body, timestamp, key and nonce written one after the
// other in decimal with nothing between them.
std::string MakeSignature(const std::string& body, const std::string& signing_key, int64_t timestamp, uint32_t nonce);

}  // namespace web_client::curl
