/*
 * Stamps, signs and sends a JSON post. Post writes a timestamp and nonce into the client's fields,
 * the hook (Sign by default) turns them and the body into headers, and the finished map goes to
 * the free Post as a curl list. The map stays in the client, so a second post overwrites the old
 * values under their keys.
 */
#include "src/web_api/curl_client.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include "common/base/hash.h"
#include "common/deployment/deployment_settings.h"
#include "common/web_client/curl.h"
#include "farsel_sdk/src/report/farsel_client.h"

namespace web_client::curl {

namespace {

uint32_t RandomNonce() {
  uint32_t value = 0;
  // A failed or short read falls through, so a half-filled value is not returned.
  if (getrandom(&value, sizeof(value), 0) == static_cast<ssize_t>(sizeof(value))) return value;
  std::random_device device;  // the kernel's generator through another door
  return device();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string MakeSignature(const std::string& body, const std::string& signing_key, int64_t timestamp, uint32_t nonce) {
  // Body "{}" at time 17 with key "k" and nonce 5 is hashed as "{}17k5".
  const std::string text = fmt::format("{}{}{}{}", body, timestamp, signing_key, nonce);
  std::string digest = base::Md5Hex(text.data(), static_cast<int32_t>(text.size()));
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return digest;
}

CurlClient::CurlClient()
    : signing_key(deployment::Get().web_api.signing_key), on_before_request([](CurlClient& c) { c.Sign(); }) {}

void CurlClient::Sign() {
  const std::string signature = MakeSignature(body, signing_key, timestamp, nonce);
  headers["Raz-Access-Nonce"] = std::to_string(nonce);
  headers["Raz-Access-Timestamp"] = std::to_string(timestamp);
  headers["Raz-Access-Signature"] = signature;
  headers["Raz-Access-Guid"] = FarselClient::FarselDeviceId();
}

Response CurlClient::Post() {
  timestamp = NowMs();
  nonce = RandomNonce();
  // Runs after the stamps because Sign hashes them; an empty hook is skipped and the post goes out
  // unsigned.
  if (on_before_request) on_before_request(*this);
  headers["Content-Type"] = "application/json";
  headers["Content-Length"] = std::to_string(body.size());
  headers["Raz-Access-Businessid"] = business_id;
  const CurlSlistPtr list = MakeCurlSlist(headers);
  // Negative time-outs become 0 first, since -1 cast to unsigned would be 4294967295 ms.
  return web_client::curl::Post(url, list.get(), body, static_cast<uint32_t>(std::max(connect_timeout_ms, 0)),
                                static_cast<uint32_t>(std::max(timeout_ms, 0)), proxy);
}

}  // namespace web_client::curl
