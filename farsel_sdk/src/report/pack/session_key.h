// The session key of the process: 16 upper-case hexadecimal characters made
// from 8 bytes of the kernel's random source, whose ASCII bytes are both the
// AES-128 key and the initialisation vector of every request body, and its
// envelope, the key encrypted with the report server's RSA public key in
// Base64 (exactly 172 characters for the 1024-bit key), which every request
// carries as "frs_key" so that the server can decrypt the body.
//
// The process keeps one pair, made by the first call that succeeds and kept
// unchanged for the rest of the process. There is no stored fallback pair:
// while no pair can be made (the random source or the RSA encryption fails,
// no public key is configured) SessionKeyBlock gives none, packing fails and
// the request is packed again later, when the next call tries anew.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "farsel_sdk/src/report/client/guid.h"

namespace Farsel {

inline constexpr size_t kSessionKeyLength = 16;
inline constexpr size_t kSessionKeyEnvelopeLength = 172;

struct SessionKey {
  std::string key;       // 16 characters
  std::string envelope;  // 172 characters of Base64

  bool operator==(const SessionKey&) const = default;
};

// A fresh pair from 8 random bytes and the public key; none when the source
// fails, the key does not read, or the envelope is not 172 characters long
// (a key of another size).
std::optional<SessionKey> MakeSessionKey(RandomSource random, std::string_view public_key_pem);

// One pair, made on the first successful Get and kept afterwards.
// Thread-safe.
class SessionKeys {
 public:
  explicit SessionKeys(RandomSource random = &KernelRandom) : random_(random) {}

  // The kept pair; when there is none yet, a pair made now with the public
  // key (kept when it could be made).
  std::optional<SessionKey> Get(std::string_view public_key_pem);

  // Tests only: forget the pair and take another random source, as a new
  // process would start.
  void ResetForTesting(RandomSource random = &KernelRandom);

 private:
  std::mutex mutex_;
  RandomSource random_;
  std::optional<SessionKey> key_;
};

// The process's pair holder.
SessionKeys& ProcessSessionKeys();

// The process's pair, made with the configured public key
// (FarselConfig::report_public_key) when there is none yet.
std::optional<SessionKey> SessionKeyBlock();

}  // namespace Farsel
