/*
 * Builds a small certificate chain in memory with OpenSSL and returns it as PEM text.
 * MakeTestCertificates creates two keys, has the authority sign itself, then uses the authority's
 * key to sign the server certificate. PKey and Cert own the OpenSSL objects, while the helpers
 * borrow raw pointers. The authority's key is not exported and is freed on return, so nothing more
 * can be signed with it.
 */
#include "testing/range_server/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace range_server {

namespace {

// Taking the free function as a template argument keeps the deleter stateless.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

PKey NewKey() { return PKey(EVP_EC_gen("P-256")); }

// value uses OpenSSL's configuration syntax. X509_add_ext stores a copy, so ext is freed whether
// or not adding it worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate self-signed; issuer_key must then be the private half of
// key. Returns null when an extension or the signature fails.
Cert NewCert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive within 16 bytes: a first byte of 0xF3 becomes
  // 0x73.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(cert.get(), asn);
  ASN1_INTEGER_free(asn);
  BN_free(bn);
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Starts an hour in the past so that a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Must come before the extensions, since the "hash" key identifier is computed from this public
  // key.
  X509_set_pubkey(cert.get(), key);
  X509* issuer_cert = issuer ? issuer : cert.get();
  bool ok;
  if (is_ca) {
    ok = AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    // "keyid:always" copies the issuer's subject key identifier and fails without one, so the
    // authority must carry that extension.
    ok = AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         AddExt(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExt(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

bool MakeTestCertificates(TestCertificates* out) {
  PKey ca_key = NewKey();
  PKey server_key = NewKey();
  if (!ca_key || !server_key) return false;
  Cert ca = NewCert("Nuvarel Test CA", ca_key.get(), nullptr, ca_key.get(), true);
  if (!ca) return false;
  Cert server = NewCert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false);
  if (!server) return false;
  // Written only after both certificates exist; on failure out is left untouched.
  out->ca_pem = CertPem(ca.get());
  out->server_cert_pem = CertPem(server.get());
  out->server_key_pem = KeyPem(server_key.get());
  return true;
}

}  // namespace range_server
