/*
 * Makes a random hexadecimal key with its RSA envelope and keeps the first pair that succeeds in
 * one process-wide holder, which hands out copies under a mutex.
 */
#include "farsel_sdk/src/report/pack/session_key.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/pack/crypto.h"

namespace Farsel {

std::optional<SessionKey> MakeSessionKey(RandomSource random, std::string_view public_key_pem) {
  std::array<uint8_t, kSessionKeyLength / 2> bytes{};
  if (random == nullptr || !random(bytes.data(), bytes.size())) return std::nullopt;
  SessionKey pair;
  // Two digits per byte, leading zero included: 0x0A gives "0A", so 8 bytes always fill the 16
  // characters.
  for (uint8_t b : bytes) pair.key += fmt::format("{:02X}", b);
  pair.envelope = codec::RsaPublicEncrypt(public_key_pem, pair.key);
  if (pair.envelope.size() != kSessionKeyEnvelopeLength) return std::nullopt;
  return pair;
}

std::optional<SessionKey> SessionKeys::Get(std::string_view public_key_pem) {
  std::lock_guard lock(mutex_);
  // Made under the lock, so threads racing for the first pair all get the same one. Once a pair is
  // kept, a different public key has no effect.
  if (!key_) key_ = MakeSessionKey(random_, public_key_pem);
  return key_;
}

void SessionKeys::ResetForTesting(RandomSource random) {
  std::lock_guard lock(mutex_);
  random_ = random;
  key_.reset();
}

SessionKeys& ProcessSessionKeys() {
  // Never destroyed: uploads still running while the process exits may
  // decrypt an answer.
  static SessionKeys* const keys = new SessionKeys;
  return *keys;
}

std::optional<SessionKey> SessionKeyBlock() {
  return ProcessSessionKeys().Get(FarselClient::config().report_public_key);
}

}  // namespace Farsel
