#include "common/curl_setup/system_authorities.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace curl_setup {

namespace {

std::atomic<size_t> g_bundle_loads{0};

// What the bundle lookup of one store keeps: the file, read at most once.
struct BundleState {
  std::string file;
  std::once_flag loaded;
  std::atomic<bool> read{false};
};

BundleState* StateOf(X509_LOOKUP* lookup) { return static_cast<BundleState*>(X509_LOOKUP_get_method_data(lookup)); }

void LoadOnce(X509_LOOKUP* lookup, BundleState* state) {
  std::call_once(state->loaded, [lookup, state] {
    // Certificates and revocation lists alike, as a store loading the file
    // up front takes them; one already in the store is not an error.
    X509_load_cert_crl_file(lookup, state->file.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
    g_bundle_loads.fetch_add(1, std::memory_order_relaxed);
    state->read.store(true, std::memory_order_release);
  });
}

// Asked only when the store's certificates and the folder lack the name:
// reads the bundle into the store (once) and answers from the store.
int BundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  BundleState* state = StateOf(lookup);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (state == nullptr || state->file.empty() || store == nullptr) return 0;
  if (type != X509_LU_X509 && type != X509_LU_CRL) return 0;
  LoadOnce(lookup, state);
  int found = 0;
  X509_STORE_lock(store);
  X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  // The store keeps its object; like OpenSSL's own lookups this one hands
  // back a borrowed pointer, and the caller takes its reference.
  if (object != nullptr && type == X509_LU_X509) {
    X509* cert = X509_OBJECT_get0_X509(object);
    found = X509_OBJECT_set1_X509(ret, cert);
    if (found) X509_free(cert);
  } else if (object != nullptr) {
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object);
    found = X509_OBJECT_set1_X509_CRL(ret, crl);
    if (found) X509_CRL_free(crl);
  }
  X509_STORE_unlock(store);
  return found;
}

void FreeBundleState(X509_LOOKUP* lookup) {
  delete StateOf(lookup);
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method for every store (never freed: stores made with it may live
// until exit).
X509_LOOKUP_METHOD* BundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system bundle on demand");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &BundleBySubject);
      X509_LOOKUP_meth_set_free(m, &FreeBundleState);
    }
    return m;
  }();
  return method;
}

// Where a store keeps its bundle lookup, for LoadSystemBundleNow.
int StoreIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The bundle lookup of a store made by AddSystemAuthorities; null for none.
X509_LOOKUP* BundleLookupOf(X509_STORE* store) {
  const int index = StoreIndex();
  if (store == nullptr || index < 0) return nullptr;
  // Found without touching the store's list of lookups, which other
  // threads may be reading.
  return static_cast<X509_LOOKUP*>(X509_STORE_get_ex_data(store, index));
}

// Whether cert is valid at the verification's time, as OpenSSL's choice of
// an issuer judges it.
bool ValidNow(X509_STORE_CTX* ctx, X509* cert) {
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
  if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) return true;
  time_t at = 0;
  time_t* when = nullptr;
  if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
    at = X509_VERIFY_PARAM_get_time(param);
    when = &at;
  }
  return X509_cmp_time(X509_get0_notBefore(cert), when) < 0 && X509_cmp_time(X509_get0_notAfter(cert), when) > 0;
}

// The store's choice of an issuer for cert. A store whose bundle is still
// unread holds only some of the certificates of a name: when those did not
// sign cert, or only an expired one did, the bundle (which may hold the
// one that did) is read and the store asked again, as a store that read it
// up front would have answered.
int IssuerAfterBundle(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  X509_LOOKUP* lookup = BundleLookupOf(X509_STORE_CTX_get0_store(ctx));
  BundleState* state = lookup != nullptr ? StateOf(lookup) : nullptr;
  const bool read_before = state == nullptr || state->read.load(std::memory_order_acquire);
  const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
  if (read_before || (found == 1 && ValidNow(ctx, *issuer))) return found;
  LoadOnce(lookup, state);
  if (found == 1) {
    X509_free(*issuer);
    *issuer = nullptr;
  }
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

// Whether the system's folders (separated by ':') hold a certificate of
// name: a file under the name's hash, as OpenSSL's folder lookup opens.
bool FoldersHoldName(const std::string& folders, const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return true;  // unknown: assume it may
  char file[32];
  std::snprintf(file, sizeof file, "/%08lx.0", hash);
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    if (end > start && ::access((folders.substr(start, end - start) + file).c_str(), F_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool AddSystemAuthorities(X509_STORE* store, const std::string& bundle_file, const std::string& folder,
                          const std::vector<X509*>& own) {
  if (store == nullptr) return false;
  // Lookups are asked in the order they were added: the folder first.
  if (!folder.empty()) X509_STORE_load_path(store, folder.c_str());
  ERR_clear_error();
  if (bundle_file.empty()) return true;
  X509_LOOKUP_METHOD* method = BundleMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr) return false;
  if (StateOf(lookup) == nullptr) {
    auto* state = new BundleState;
    state->file = bundle_file;
    X509_LOOKUP_set_method_data(lookup, state);
  }
  if (StoreIndex() >= 0) X509_STORE_set_ex_data(store, StoreIndex(), lookup);
  X509_STORE_set_get_issuer(store, &IssuerAfterBundle);
  // The caller's certificate of a name the system has may be equal to the
  // system's (trust settings aside): the store keeps the first of equal
  // certificates, which must be the system's. Without a folder to tell,
  // any certificate of the caller's may be.
  bool system_first = false;
  for (X509* cert : own) {
    if (cert == nullptr) continue;
    if (folder.empty() || FoldersHoldName(folder, X509_get_subject_name(cert))) system_first = true;
  }
  if (system_first) LoadSystemBundleNow(store);
  return true;
}

void LoadSystemBundleNow(X509_STORE* store) {
  X509_LOOKUP* lookup = BundleLookupOf(store);
  BundleState* state = lookup != nullptr ? StateOf(lookup) : nullptr;
  if (state != nullptr) LoadOnce(lookup, state);
}

size_t SystemBundleLoads() { return g_bundle_loads.load(std::memory_order_relaxed); }

}  // namespace curl_setup
