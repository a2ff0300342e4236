// A certificate authority made for one test run: its own key and
// certificate, and a server certificate it issued for 127.0.0.1 (or for
// other names), all written as PEM files into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Validity dates of a certificate, in seconds since 1970 (UTC).
struct CertificateDates {
  int64_t not_before = 0;
  int64_t not_after = 0;
};

// Dates out of range whatever day a test runs: expired at the start of
// 2002, or valid only from 2200.
inline constexpr CertificateDates kExpiredDates{946684800, 1009843200};
inline constexpr CertificateDates kFutureDates{7258118400, 7289654400};

class TestCa {
 public:
  // Writes ca.pem (and its key ca.key) and the server certificate
  // server.pem with server.key for "IP:127.0.0.1" and "DNS:localhost" into
  // folder (created when missing). ok() tells whether all of it worked.
  // The authority is valid from an hour ago for a week, or for the dates
  // given.
  explicit TestCa(const std::filesystem::path& folder, std::optional<CertificateDates> dates = std::nullopt);

  // Issues one more server certificate, <name>.pem with <name>.key, for the
  // given subject alternative names ("IP:127.0.0.1", "DNS:other.example").
  bool Issue(const std::string& name, const std::vector<std::string>& server_names);

  bool ok() const { return ok_; }
  std::filesystem::path ca_path() const { return folder_ / "ca.pem"; }
  std::filesystem::path cert_path(const std::string& name = "server") const { return folder_ / (name + ".pem"); }
  std::filesystem::path key_path(const std::string& name = "server") const { return folder_ / (name + ".key"); }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};

// The certificates of pem again, each written as a "TRUSTED CERTIFICATE"
// block (the PEM form that carries trust settings), with the uses named in
// trust marked trusted and those in reject marked rejected (object names
// such as "serverAuth"); with neither, the blocks carry no settings. Empty
// when pem holds no certificate.
std::string AsTrustedCertificates(const std::string& pem, const std::vector<std::string>& trust = {},
                                  const std::vector<std::string>& reject = {});

}  // namespace testing_support
