#include "common/curl_setup/system_authorities.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

Cert ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A certificate for common_name with key, signed by issuer (null: itself),
// valid from `from` to `to` seconds from now.
Cert MakeCert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool authority,
              long from = -3600, long to = 3600) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), authority ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Key identifiers, as real authorities and peers carry them: they tell
  // certificates of one name apart.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return nullptr;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// An authority of its own name and a peer certificate it signed.
struct Authority {
  std::string ca_pem;
  std::string peer_pem;
};

bool MakeAuthority(const char* name, Authority* out) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key peer_key(EVP_EC_gen("P-256"));
  if (!ca_key || !peer_key) return false;
  Cert ca = MakeCert(name, ca_key.get(), nullptr, ca_key.get(), true);
  if (!ca) return false;
  Cert peer = MakeCert("peer", peer_key.get(), ca.get(), ca_key.get(), false);
  if (!peer) return false;
  out->ca_pem = Pem(ca.get());
  out->peer_pem = Pem(peer.get());
  return true;
}

// Verifies cert alone against store, with the flags the shared set-up uses.
bool Verifies(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, cert, nullptr) != 1) {
    X509_STORE_CTX_free(ctx);
    return false;
  }
  X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

class SystemAuthoritiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeAuthority("Bundled Authority", &bundled_));
    ASSERT_TRUE(MakeAuthority("Own Authority", &own_));
    ASSERT_TRUE(MakeAuthority("Folder Authority", &in_folder_));
    root_ = std::filesystem::path(::testing::TempDir()) / ("system_authorities_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "certs");
    bundle_ = (root_ / "bundle.pem").string();
    std::ofstream(bundle_) << bundled_.ca_pem;
    // The folder names each certificate by its subject's hash, as the
    // system's rehash does.
    Cert ca = ParseCert(in_folder_.ca_pem);
    ASSERT_TRUE(ca);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
    std::ofstream(root_ / "certs" / name) << in_folder_.ca_pem;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Authority bundled_, own_, in_folder_;
  std::filesystem::path root_;
  std::string bundle_;
};

// A peer whose authority the store holds itself or finds in the folder
// never costs the bundle; one the bundle alone vouches for is verified
// after the bundle is read, once for the store; a stranger is refused
// either way.
TEST_F(SystemAuthoritiesTest, BundleIsReadOnlyWhenNothingElseAnswers) {
  struct Case {
    const char* name;
    const Authority* peer;
    bool verified;
    size_t bundle_reads;
  } cases[] = {
      {"authority in the store", &own_, true, 0},
      {"authority in the folder", &in_folder_, true, 0},
      {"authority in the bundle", &bundled_, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(X509_STORE_new());
    ASSERT_TRUE(store);
    Cert own_ca = ParseCert(own_.ca_pem);
    ASSERT_TRUE(own_ca);
    ASSERT_TRUE(curl_setup::AddSystemAuthorities(store.get(), bundle_, (root_ / "certs").string(), {own_ca.get()}));
    ASSERT_EQ(X509_STORE_add_cert(store.get(), own_ca.get()), 1);
    Cert peer = ParseCert(c.peer->peer_pem);
    ASSERT_TRUE(peer);
    const size_t before = curl_setup::SystemBundleLoads();
    EXPECT_EQ(Verifies(store.get(), peer.get()), c.verified);
    EXPECT_EQ(Verifies(store.get(), peer.get()), c.verified);  // the second asks nothing new
    EXPECT_EQ(curl_setup::SystemBundleLoads() - before, c.bundle_reads);
  }
}

// Without the bundle's authority nothing vouches for a peer, and reading the
// bundle ahead (twice) reads it once and then answers from memory.
TEST_F(SystemAuthoritiesTest, StrangerRefusedAndBundleReadAheadOnce) {
  Authority stranger;
  ASSERT_TRUE(MakeAuthority("Stranger Authority", &stranger));
  Store store(X509_STORE_new());
  ASSERT_TRUE(store);
  ASSERT_TRUE(curl_setup::AddSystemAuthorities(store.get(), bundle_, (root_ / "certs").string()));
  const size_t before = curl_setup::SystemBundleLoads();
  curl_setup::LoadSystemBundleNow(store.get());
  curl_setup::LoadSystemBundleNow(store.get());
  EXPECT_EQ(curl_setup::SystemBundleLoads() - before, 1u);
  Cert bundled = ParseCert(bundled_.peer_pem);
  Cert strange = ParseCert(stranger.peer_pem);
  ASSERT_TRUE(bundled && strange);
  EXPECT_TRUE(Verifies(store.get(), bundled.get()));
  EXPECT_FALSE(Verifies(store.get(), strange.get()));
  EXPECT_EQ(curl_setup::SystemBundleLoads() - before, 1u);
}

// The store trusts what it trusted with the system's bundle read up front
// (bundle, folder, then the caller's authorities), also when one of the
// caller's authorities has the name of a system root: another key, an
// expired copy of the root, or a copy whose trust settings leave servers
// out must not hide the root. The root sits in the bundle, and in the
// folder or not.
TEST_F(SystemAuthoritiesTest, AuthorityOfARootsNameDoesNotHideTheRoot) {
  Key root_key(EVP_EC_gen("P-256"));
  Key other_key(EVP_EC_gen("P-256"));
  Key peer_key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(root_key && other_key && peer_key);
  Cert root = MakeCert("Shared Root", root_key.get(), nullptr, root_key.get(), true);
  Cert peer = MakeCert("peer", peer_key.get(), root.get(), root_key.get(), false);
  Cert other_key_root = MakeCert("Shared Root", other_key.get(), nullptr, other_key.get(), true);
  Cert expired_root = MakeCert("Shared Root", root_key.get(), nullptr, root_key.get(), true, -7200, -3600);
  ASSERT_TRUE(root && peer && other_key_root && expired_root);
  // The copy with trust settings for clients only.
  Cert client_only_root = ParseCert(Pem(root.get()));
  ASSERT_TRUE(client_only_root);
  ASN1_OBJECT* client_auth = OBJ_txt2obj("clientAuth", 0);
  ASSERT_EQ(X509_add1_trust_object(client_only_root.get(), client_auth), 1);
  ASN1_OBJECT_free(client_auth);
  const std::string system_bundle = (root_ / "system.pem").string();
  std::ofstream(system_bundle) << bundled_.ca_pem << Pem(root.get());
  const std::filesystem::path with_root = root_ / "certs_with_root";
  std::filesystem::create_directories(with_root);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(root.get()), nullptr, nullptr, nullptr));
  std::ofstream(with_root / name) << Pem(root.get());
  const std::string folder_without = (root_ / "certs").string();

  struct Case {
    const char* name;
    X509* own;
    std::string folder;
  } cases[] = {
      {"another key, root in the bundle only", other_key_root.get(), folder_without},
      {"another key, root in the folder too", other_key_root.get(), with_root.string()},
      {"expired copy, root in the bundle only", expired_root.get(), folder_without},
      {"expired copy, root in the folder too", expired_root.get(), with_root.string()},
      {"copy for clients only, root in the folder too", client_only_root.get(), with_root.string()},
  };
  Cert own_ca = ParseCert(own_.ca_pem);
  ASSERT_TRUE(own_ca);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As before: the bundle read up front, the folder, then the caller's.
    Store up_front(X509_STORE_new());
    ASSERT_TRUE(up_front);
    ASSERT_EQ(X509_STORE_load_file(up_front.get(), system_bundle.c_str()), 1);
    ASSERT_EQ(X509_STORE_load_path(up_front.get(), c.folder.c_str()), 1);
    X509_STORE_add_cert(up_front.get(), own_ca.get());
    X509_STORE_add_cert(up_front.get(), c.own);
    EXPECT_TRUE(Verifies(up_front.get(), peer.get()));

    Store store(X509_STORE_new());
    ASSERT_TRUE(store);
    ASSERT_TRUE(curl_setup::AddSystemAuthorities(store.get(), system_bundle, c.folder, {own_ca.get(), c.own}));
    X509_STORE_add_cert(store.get(), own_ca.get());
    X509_STORE_add_cert(store.get(), c.own);
    EXPECT_TRUE(Verifies(store.get(), peer.get()));
    // The caller's own peer still costs nothing more.
    Cert own_peer = ParseCert(own_.peer_pem);
    ASSERT_TRUE(own_peer);
    EXPECT_TRUE(Verifies(store.get(), own_peer.get()));
  }
}

}  // namespace
