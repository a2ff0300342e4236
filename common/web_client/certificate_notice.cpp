/*
 * Composes and writes the one-time notice about a refused server certificate.
 * TellRefusedCertificate gets the text from RefusedCertificateLine, which returns empty text when
 * there is nothing to tell, and sends it to standard error and the log.
 */
#include "common/web_client/certificate_notice.h"

#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>

#include "common/deployment/deployment_settings.h"
#include "common/log/adapted_log.h"

namespace web_client {

namespace {

// One line whatever the host, the bundle's path or a subject holds.
std::string Printable(std::string text) {
  for (char& c : text) {
    // The cast keeps UTF-8 bytes from 0x80 up, which may be negative as char, from being replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

std::string RefusedCertificateLine(std::string_view host, uint32_t port, long verify_result) {
  const auto bundle = deployment::ExtraAuthorities();
  if (!bundle || bundle->unused().empty()) return std::string();
  const std::string why = verify_result == X509_V_OK ? std::string("it does not name the host")
                                                     : std::string(X509_verify_cert_error_string(verify_result));
  std::string line = "the certificate of " + std::string(host) + ":" + std::to_string(port) + " was refused (" + why +
                     "); the CA bundle " + deployment::Get().extra_ca_bundle +
                     " holds certificates that do not verify servers";
  for (size_t i = 0; i < bundle->unused().size(); ++i) line += (i == 0 ? ": " : "; ") + bundle->unused()[i];
  return Printable(line);
}

}  // namespace

void TellRefusedCertificate(std::string_view host, uint32_t port, long verify_result) {
  static std::atomic<bool> told{false};
  if (told.load()) return;
  const std::string line = RefusedCertificateLine(host, port, verify_result);
  // An empty line leaves told unset, so a later refusal can still speak. The exchange lets only
  // one of several threads that passed the first check write.
  if (line.empty() || told.exchange(true)) return;
  std::fprintf(stderr, "NuvarelInstaller: %s\n", line.c_str());
  WriteToLogImpl("{}", line);
}

}  // namespace web_client
