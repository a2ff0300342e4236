#include "common/curl_setup/shared_options.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <fstream>

namespace curl_setup {

namespace {

// Adds the extra authorities to the store OpenSSL verifies this transfer
// with (the system store is already loaded by libcurl).
CURLcode AddExtraAuthorities(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  if (pem == nullptr || pem->empty()) return CURLE_OK;
  if (pem->size() > static_cast<size_t>(INT_MAX)) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (store == nullptr || bio == nullptr) {
    BIO_free(bio);
    return CURLE_SSL_CERTPROBLEM;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) {
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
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

CURLcode ApplySharedOptions(CURL* handle, const std::string* extra_ca_pem, const std::string& proxy) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  CURLcode first = CURLE_OK;
  const auto keep = [&first](CURLcode code) {
    if (first == CURLE_OK) first = code;
  };
  keep(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  keep(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  keep(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  keep(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  keep(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (extra_ca_pem != nullptr && !extra_ca_pem->empty()) {
    keep(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &AddExtraAuthorities));
    keep(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, extra_ca_pem));
  }
  // "" is not "unset": it tells libcurl to use no proxy, whatever the
  // environment says.
  keep(curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()));
  return first;
}

std::string LoadPemFile(const std::string& host_path) {
  if (host_path.empty()) return std::string();
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return std::string();
  std::string text;
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxPemBytes) return std::string();
  }
  return text;
}

}  // namespace curl_setup
