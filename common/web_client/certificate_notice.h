// What a run says when a server's certificate is refused while the
// deployment's CA bundle holds blocks TLS does not use to verify a server
// (platform::ca_bundle::Bundle::unused(): out of its dates, trusted for
// clients only, ...). The start-up check accepts such a bundle when another
// of its certificates still verifies a server and names those blocks only
// in the log, so a run whose server needed one of them used to end 1 or 2
// with nothing on standard error. The first refusal of the process now
// writes one line there and in the log:
//   NuvarelInstaller: the certificate of <host>:<port> was refused
//   (<OpenSSL's reason>); the CA bundle <path> holds certificates that do
//   not verify servers: line 1: "CN = ..." expired at ...; line 30: ...
// Both transports tell it (curl.cpp, winhttp.cpp); exit codes are
// unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web_client {

// Tells a refusal at host:port with OpenSSL's verdict on the chain
// (X509_V_OK: the chain holds but does not name the host), once per process
// (a refusal is retried, and each transport meets it). Says nothing when
// the deployment names no CA bundle or its bundle uses every certificate it
// holds. Characters below 0x20 and 0x7f are shown as '?', so the line stays
// one line whatever the host, the path or a subject holds.
void TellRefusedCertificate(std::string_view host, uint32_t port, long verify_result);

}  // namespace web_client
