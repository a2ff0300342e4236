#include "common/curl_setup/shared_options.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/curl_setup/system_authorities.h"

namespace curl_setup {

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

Store BuildStore(const std::string& extra_pem);

// One verification store: the system's authorities plus one set of extra
// ones, built by the first connection that needs it. Null when the extra
// text does not parse, which fails every connection that would use it.
class Trust {
 public:
  explicit Trust(std::string extra_pem) : extra_pem_(std::move(extra_pem)) {}

  X509_STORE* Get() {
    std::call_once(built_, [this] { store_ = BuildStore(extra_pem_); });
    return store_.get();
  }

 private:
  const std::string extra_pem_;
  std::once_flag built_;
  Store store_;
};

// The authority file and folder libcurl was built to use (what it would
// otherwise load into every connection's context).
void SystemLocations(std::string* file, std::string* folder) {
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return;
  char* text = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) *file = text;
  text = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) *folder = text;
  curl_easy_cleanup(probe);
}

// Adds every certificate of pem to store; false when the text holds none
// that parses.
bool AddPem(X509_STORE* store, const std::string& pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return false;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // A certificate already in the store is not an error.
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return true;
}

std::atomic<size_t> g_stores_built{0};

// The system's authorities and those of extra_pem, as libcurl would set up
// a connection's store: the same files, trusted certificates first, an
// intermediate in the store accepted as an anchor. The system's files are
// read as far as a verification needs them (system_authorities.h). A
// system file that cannot be read leaves only the extra authorities, which
// trusts less.
Store BuildStore(const std::string& extra_pem) {
  Store store(X509_STORE_new());
  if (!store) return nullptr;
  std::string file, folder;
  SystemLocations(&file, &folder);
  if (!AddSystemAuthorities(store.get(), file, folder)) store.reset();
  if (store && !extra_pem.empty() && !AddPem(store.get(), extra_pem)) store.reset();
  if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  g_stores_built.fetch_add(1, std::memory_order_relaxed);
  return store;
}

// The process's stores by extra-authority text. A process sees one such
// text (the deployment's bundle) or a few, so entries are kept for its
// life (never destroyed: a transfer still running on another thread at exit
// may use one).
Trust* TrustFor(const std::string& extra_pem) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::unique_ptr<Trust>>();
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Trust>& slot = (*stores)[extra_pem];
  if (!slot) slot = std::make_unique<Trust>(extra_pem);
  return slot.get();
}

// Gives the connection's context the shared store in place of the empty
// one libcurl made (it loads no authorities itself, see below). libcurl
// then sets its flags on the context's store for each connection: the
// same bits the shared store has from the start.
CURLcode UseSharedStore(CURL*, void* ssl_ctx, void* user) {
  auto* trust = static_cast<Trust*>(user);
  X509_STORE* store = trust != nullptr ? trust->Get() : nullptr;
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// The thread of PrepareInBackground, joined at exit (before libcurl and
// OpenSSL, set up earlier, are cleaned up).
struct Preparer {
  std::mutex mutex;
  std::thread thread;
  ~Preparer() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

void PrepareInBackground(const std::string* extra_ca_pem) {
  static Preparer preparer;
  Trust* trust = TrustFor(extra_ca_pem != nullptr ? *extra_ca_pem : std::string());
  std::lock_guard<std::mutex> lock(preparer.mutex);
  if (preparer.thread.joinable()) preparer.thread.join();
  try {
    // A process that prepares ahead is about to verify peers it has not
    // added authorities for (the web API's hosts): the system's bundle is
    // read here too, off the first request's path.
    preparer.thread = std::thread([trust] { LoadSystemBundleNow(trust->Get()); });
  } catch (const std::system_error&) {
    // No thread: the first connection builds the store.
  }
}

size_t VerificationStoresBuilt() { return g_stores_built.load(std::memory_order_relaxed); }

CURLcode ApplySharedOptions(CURL* handle, const std::string* extra_ca_pem, const std::string& proxy) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  CURLcode first = CURLE_OK;
  const auto keep = [&first](CURLcode code) {
    if (first == CURLE_OK) first = code;
  };
  keep(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  // A host-name lookup of libcurl's own that a stop cut is left to end on
  // its own thread, not joined when the transfer ends (name_resolve.h).
  keep(curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L));
  keep(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  keep(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  keep(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  keep(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  // The shared store replaces the one libcurl would fill from the system's
  // files for each connection; only once the callback is in place does
  // libcurl stop loading them (without it, it keeps its own verification).
  Trust* trust = TrustFor(extra_ca_pem != nullptr ? *extra_ca_pem : std::string());
  const CURLcode with_store = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &UseSharedStore);
  keep(with_store);
  if (with_store == CURLE_OK) {
    keep(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trust));
    keep(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr));
    keep(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    // libcurl's own store cache (per multi handle) would keep the first
    // connection's store and hand it to later connections of other
    // authorities.
    keep(curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L));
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
