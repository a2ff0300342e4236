// The collector's side of the report protocol's cryptography, written
// directly over OpenSSL and zlib (apart from the SDK's own code, so that a
// round trip checks one against the other): the RSA key pair made at run
// time, the session key's recovery, AES-128-CBC with the key as IV, PKCS#7
// and gzip.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace fake_collector {

// A 1024-bit RSA key pair, as the report server holds one.
class KeyPair {
 public:
  // A new pair; null when OpenSSL fails.
  static std::shared_ptr<const KeyPair> Generate();
  // The pair every collector of this process uses unless given its own, made
  // on first use (so several collectors of one test read the same SDK key).
  static std::shared_ptr<const KeyPair> ForProcess();
  // The pair in a PKCS#8 PEM private key; null when it does not read.
  static std::shared_ptr<const KeyPair> FromPrivatePem(std::string_view pem);
  ~KeyPair();

  // PEM, PKCS#8: lets a collector started again answer with the same pair.
  std::string private_key_pem() const;

  // PEM, SubjectPublicKeyInfo.
  const std::string& public_key_pem() const { return public_pem_; }
  // The session key inside a "frs_key" value (Base64 of the RSA cipher
  // text); none when it does not decrypt. Envelopes opened before are
  // remembered: a client sends the same one with every request.
  std::optional<std::string> OpenEnvelope(std::string_view base64) const;

 private:
  static constexpr size_t kOpenedLimit = 256;

  KeyPair() = default;
  EVP_PKEY* key_ = nullptr;
  std::string public_pem_;
  mutable std::mutex opened_mutex_;
  mutable std::map<std::string, std::string, std::less<>> opened_;
};

std::optional<std::string> Base64Decode(std::string_view text);
// AES-128-CBC, key = IV, PKCS#7 added on encryption and checked and removed
// on decryption.
std::optional<std::string> AesEncrypt(std::string_view key, std::string_view plain);
std::optional<std::string> AesDecrypt(std::string_view key, std::string_view cipher);
std::optional<std::string> Gzip(std::string_view bytes);
// The bytes of a gzip stream that must end exactly where the input ends.
std::optional<std::string> Gunzip(std::string_view bytes);

}  // namespace fake_collector
