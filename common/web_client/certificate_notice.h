// What a run says when a server's certificate is refused while the
// deployment's CA bundle holds certificates TLS does not use to verify a
// server (expired or not yet valid, trusted for clients only, a copy in
// front of the certificate it copies). The start-up check accepts such a
// bundle when another of its certificates can still verify a server, and
// names the unused ones only in the log; the run then fails late, with an
// exit code that says "component list" or "download". So the first refusal
// of the process says it where the user looks: one line on standard error,
// also written to the log,
//   NuvarelInstaller: the certificate of <host>:<port> was refused
//   (<OpenSSL's reason>); the CA bundle <path> holds certificates that do
//   not verify servers: line 1: "CN = ..." expired at ...; line 30: ...
// Both transports tell it (common/web_client/curl.cpp, winhttp.cpp); the
// exit code is not changed by it.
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
