// A PEM bundle of certificate authorities that TLS trusts besides the
// system's store (the deployment's extra_ca_bundle, the downloader's
// ca_bundle_path), read and judged in one place.
//
// The start-up check, libcurl's verification store (common/curl_setup), the
// fallback stack (http_fallback.cpp) and the downloader all take the
// bundle's certificates from a Bundle, so they trust the same certificates
// and refuse the same damage:
//   - the file must be a regular file of at most kMaxBytes (opened without
//     blocking, so a FIFO is refused, never waited on);
//   - every "-----BEGIN" line must be whole and have its END line, and every
//     certificate block must decode: a damaged block makes the whole bundle
//     unusable (OpenSSL's file loader drops the whole file for it, its
//     memory reader may not even see it, so no reader takes a part);
//   - it must hold at least one certificate that can verify a server at the
//     time it is read (the run's time): within its validity dates, as TLS
//     checks them for every certificate of a chain.
// A certificate TLS will not use to verify a server (trust settings that
// leave out or reject server authentication, a copy of an earlier
// certificate, which the store keeps only once, one that has expired or is
// not yet valid) does not make the bundle unusable: each is named in
// unused(), an expired one with the time it expired.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::ca_bundle {

// Largest bundle read.
inline constexpr uint64_t kMaxBytes = 4u << 20;

class Bundle {
 public:
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The bundle at a host path (a link is followed). Never null.
  static std::shared_ptr<const Bundle> Read(const std::string& host_path);
  // The bundle of PEM text already read. Never null.
  static std::shared_ptr<const Bundle> Parse(std::string text);

  // Empty when the bundle can be used; else one phrase saying why not ("it
  // is not a regular file", "line 31 begins a block that has no END line",
  // "no certificate in it may verify a server: line 1: ...", ...).
  const std::string& error() const { return error_; }
  bool usable() const { return error_.empty(); }
  // One phrase per block TLS does not use to verify a server.
  const std::vector<std::string>& unused() const { return unused_; }
  // The bytes read.
  const std::string& text() const { return text_; }
  // How many certificates the bundle holds (copies included), and each.
  size_t certificates() const { return certificates_.size(); }
  X509* certificate(size_t i) const { return certificates_[i].x509; }

  // Adds the bundle's certificates to store in the bundle's order, as
  // OpenSSL's loader does (a copy of a certificate already there is not an
  // error); false, adding nothing, when the bundle is not usable.
  bool AddTo(X509_STORE* store) const;

 private:
  Bundle() = default;
  void Judge();

  std::string text_;
  std::string error_;
  std::vector<std::string> unused_;
  struct Certificate {
    X509* x509 = nullptr;
    size_t line = 0;  // of its BEGIN line, from 1
  };
  std::vector<Certificate> certificates_;
};

}  // namespace platform::ca_bundle
