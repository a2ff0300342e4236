// The system's certificate authorities in a verification store, read only
// as far as a verification needs them.
//
// The system names its authorities twice: one bundle file (about 150
// certificates, 50-100 ms of PEM decoding with OpenSSL 3) and a folder of
// the same certificates under their subject-hash names, which OpenSSL opens
// one file at a time, by the name of the issuer it looks for. A store made
// here looks in its own certificates first (the caller's extra authorities),
// then in the folder, and reads the whole bundle only when neither holds the
// certificate asked for: a peer whose authority the caller added, as every
// local test and benchmark server has, never costs the bundle. The trusted
// set is the same as with the bundle, the folder and then the caller's
// authorities loaded up front:
//   - an issuer looked for among certificates of its name that did not sign
//     the certificate, or only an expired one, has the bundle read and is
//     looked for again (a certificate of the caller's with a system root's
//     name, another key or an expired copy, would otherwise hide the root);
//   - when a certificate of the caller's has the name of one in the
//     system's folder, the bundle is read before the caller's certificates
//     are added, so that of two equal certificates the system's is kept, as
//     it was when the bundle came first.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <string>
#include <vector>

namespace curl_setup {

// Adds the lookups of the system's authorities to store: the folder (empty:
// none; several separated by ':') and, behind it, the bundle file (empty:
// none), read by the first lookup that the store's own certificates and the
// folder cannot answer. own holds the certificates the caller adds to the
// store after this call. false when the lookups cannot be made. The lookups
// are freed with the store.
bool AddSystemAuthorities(X509_STORE* store, const std::string& bundle_file, const std::string& folder,
                          const std::vector<X509*>& own = {});

// Reads the bundle of a store made by AddSystemAuthorities now (at most
// once per store), for a caller that knows it will need it and has time to
// spare (a thread at start-up).
void LoadSystemBundleNow(X509_STORE* store);

// How many times this process has read a system bundle into a store.
size_t SystemBundleLoads();

}  // namespace curl_setup
