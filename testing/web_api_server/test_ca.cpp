/*
 * Makes certificates with OpenSSL and keeps them as PEM files, which are the only state shared
 * between calls. The constructor signs a CA with its own key, writes both, and then goes through
 * the same issuing path that tests use for more certificates; that path reads the CA back from the
 * folder. A separate function rewrites PEM text into the form that carries trust settings.
 */
#include "testing/web_api_server/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testing_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate
// takes a copy of the extension, so the one built here is freed on success and failure alike.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The subject certificate in the context supplies the public key that the value "hash" is
  // computed from, so the key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Without an issuer the certificate names itself as issuer. It is returned unsigned: the signature
// covers the dates and extensions, so callers finish those and sign last.
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from 0, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate when one is given, otherwise the key, which is unencrypted as no cipher
// is passed.
bool WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed after a failed write too, and its result counts
  // because buffered data may only fail to reach the disk here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

namespace {

Cert ReadCert(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

Key ReadKey(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

}  // namespace

// Each early return leaves ok_ false. The dates given apply to the CA alone; the server
// certificate keeps the usual week.
TestCa::TestCa(const std::filesystem::path& folder, std::optional<CertificateDates> dates) : folder_(folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  Key ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return;
  Cert ca = MakeCert(ca_key.get(), "Nuvarel Test CA " + folder_.filename().string(), nullptr, nullptr, 1);
  if (ca && dates &&
      (!ASN1_TIME_set(X509_getm_notBefore(ca.get()), static_cast<time_t>(dates->not_before)) ||
       !ASN1_TIME_set(X509_getm_notAfter(ca.get()), static_cast<time_t>(dates->not_after)))) {
    return;
  }
  if (!ca || !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return;
  }
  // The order matters: Issue reads both CA files back, so they must be written before it runs.
  ok_ = WritePem(ca_path(), ca.get(), nullptr) && WritePem(folder_ / "ca.key", nullptr, ca_key.get()) &&
        Issue("server", {"IP:127.0.0.1", "DNS:localhost"});
}

// Works as long as the CA's two files are in the folder. Issuing a name again overwrites its
// certificate and key.
bool TestCa::Issue(const std::string& name, const std::vector<std::string>& server_names) {
  Cert ca = ReadCert(ca_path());
  Key ca_key = ReadKey(folder_ / "ca.key");
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca || !ca_key || !server_key) return false;
  // Shared by all CAs of the process; it starts at 2 because each CA's own certificate has serial
  // 1.
  static long serial = 2;
  std::string san;
  for (const auto& n : server_names) san += (san.empty() ? "" : ",") + n;
  Cert server = MakeCert(server_key.get(), "Nuvarel test server", ca.get(), ca_key.get(), serial++);
  if (!server || !AddExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !AddExtension(server.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return false;
  }
  return WritePem(cert_path(name), server.get(), nullptr) && WritePem(key_path(name), nullptr, server_key.get());
}

std::string AsTrustedCertificates(const std::string& pem, const std::vector<std::string>& trust,
                                  const std::vector<std::string>& reject) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return std::string();
  const auto mark = [](X509* cert, const std::vector<std::string>& uses, auto add) {
    for (const std::string& use : uses) {
      ASN1_OBJECT* object = OBJ_txt2obj(use.c_str(), 0);
      // The add1 functions store a copy of the object, so it is freed below whether or not it was
      // added.
      const bool added = object != nullptr && add(cert, object) == 1;
      ASN1_OBJECT_free(object);
      if (!added) return false;
    }
    return true;
  };
  int written = 0;
  // The AUX reader takes plain certificate blocks as well as trusted ones. The loop ends at the
  // first read that yields no certificate, normally the end of the text.
  while (Cert cert{PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr)}) {
    if (!mark(cert.get(), trust, &X509_add1_trust_object) || !mark(cert.get(), reject, &X509_add1_reject_object)) {
      return std::string();
    }
    if (PEM_write_bio_X509_AUX(out.get(), cert.get()) != 1) return std::string();
    ++written;
  }
  // That last read leaves an error in the thread's OpenSSL queue, where a later call's error check
  // could find it.
  ERR_clear_error();
  if (written == 0) return std::string();
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO goes.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace testing_support
