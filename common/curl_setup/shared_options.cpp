#include "common/curl_setup/shared_options.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/curl_setup/system_authorities.h"

namespace curl_setup {

namespace {

using platform::ca_bundle::Bundle;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

Store BuildStore(const Bundle* extra);

// One verification store: the system's authorities plus one set of extra
// ones, built by the first connection that needs it. Null when the extra
// bundle cannot be used, which fails every connection that would use it.
class Trust {
 public:
  explicit Trust(std::shared_ptr<const Bundle> extra) : extra_(std::move(extra)) {}

  X509_STORE* Get() {
    std::call_once(built_, [this] { store_ = BuildStore(extra_.get()); });
    return store_.get();
  }

 private:
  const std::shared_ptr<const Bundle> extra_;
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

std::atomic<size_t> g_stores_built{0};

// The system's authorities and those of extra, as libcurl would set up
// a connection's store: the same files, trusted certificates first, an
// intermediate in the store accepted as an anchor. The system's files are
// read as far as a verification needs them (system_authorities.h). A
// system file that cannot be read leaves only the extra authorities, which
// trusts less. A bundle that cannot be used makes no store.
Store BuildStore(const Bundle* extra) {
  if (extra != nullptr && !extra->usable()) return nullptr;
  Store store(X509_STORE_new());
  if (!store) return nullptr;
  std::string file, folder;
  SystemLocations(&file, &folder);
  std::vector<X509*> own;
  for (size_t i = 0; extra != nullptr && i < extra->certificates(); ++i) own.push_back(extra->certificate(i));
  if (!AddSystemAuthorities(store.get(), file, folder, own)) store.reset();
  if (store && extra != nullptr && !extra->AddTo(store.get())) store.reset();
  if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  g_stores_built.fetch_add(1, std::memory_order_relaxed);
  return store;
}

// The process's stores by extra-authority text. A process sees one such
// text (the deployment's bundle) or a few, so entries are kept for its
// life (never destroyed: a transfer still running on another thread at exit
// may use one). Every bundle that cannot be used shares one store-less
// entry.
Trust* TrustFor(const std::shared_ptr<const Bundle>& extra) {
  static auto* refusing = new Trust(Bundle::Parse(std::string()));
  if (extra && !extra->usable()) return refusing;
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::unique_ptr<Trust>>();
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Trust>& slot = (*stores)[extra ? extra->text() : std::string()];
  if (!slot) slot = std::make_unique<Trust>(extra);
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

void PrepareInBackground(const std::shared_ptr<const Bundle>& extra) {
  static Preparer preparer;
  Trust* trust = TrustFor(extra);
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

const char* RedirectProtocols(const std::string& url) {
  constexpr const char* kSecureOnly = "https";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
  if (!parts) return kSecureOnly;
  // The guess is libcurl's own for a url without a scheme (http for most).
  if (curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return kSecureOnly;
  }
  char* scheme = nullptr;
  if (curl_url_get(parts.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return kSecureOnly;
  std::string name(scheme);
  curl_free(scheme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool plain = name == "http";
  // Any other scheme is refused by CURLOPT_PROTOCOLS_STR before a redirect.
  return plain ? "http,https" : kSecureOnly;
}

CURLcode ApplySharedOptions(CURL* handle, const std::string& url, const std::shared_ptr<const Bundle>& extra,
                            const std::string& proxy) {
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
  keep(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
  // Checked at every redirect against the url the transfer began at: after
  // an https start no hop goes to plain http. (A transfer begun over http
  // has no protection a later hop could lose.)
  keep(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, RedirectProtocols(url)));
  // libcurl follows redirects without end unless told otherwise.
  keep(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects));
  keep(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  keep(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  // The shared store replaces the one libcurl would fill from the system's
  // files for each connection; only once the callback is in place does
  // libcurl stop loading them (without it, it keeps its own verification).
  Trust* trust = TrustFor(extra);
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

}  // namespace curl_setup
