// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, made at run time (EC P-256, valid for 30 days).
#pragma once

#include <string>

namespace range_server {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate (trust this)
  std::string server_cert_pem;  // the server's certificate, signed by it
  std::string server_key_pem;   // the server's private key
};

// False when OpenSSL refuses a step.
bool MakeTestCertificates(TestCertificates* out);

}  // namespace range_server
