#include "teemo/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/base/encoding.h"
#include "platform/fs.h"

namespace teemo {

namespace {

constexpr uint64_t kMaxCaBundleBytes = 4u << 20;

CURLcode AddExtraCertificates(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  if (pem == nullptr || pem->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (store == nullptr || bio == nullptr) {
    BIO_free(bio);
    return CURLE_SSL_CERTPROBLEM;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // A certificate already in the store is not an error.
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

std::string LoadCaBundle(const Options& options) {
  if (options.ca_bundle_path.empty()) return std::string();
  std::string pem;
  if (!platform::fs::ReadFile(base::Utf8ToWide(options.ca_bundle_path), &pem, kMaxCaBundleBytes)) {
    return std::string();
  }
  return pem;
}

bool ApplyTlsVerification(CURL* curl, const std::string* extra_ca_pem) {
  bool ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK && ok;
  if (extra_ca_pem != nullptr && !extra_ca_pem->empty()) {
    ok = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCertificates) == CURLE_OK && ok;
    ok = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, extra_ca_pem) == CURLE_OK && ok;
  }
  return ok;
}

}  // namespace teemo
