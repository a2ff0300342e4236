// CA bundles of any shape: the reading answers without a crash or a leak,
// a usable bundle holds a certificate, and the store takes a bundle exactly
// when it is usable.
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/ca_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > platform::ca_bundle::kMaxBytes) return 0;
  const auto bundle = platform::ca_bundle::Bundle::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (bundle->usable() && bundle->certificates() == 0) __builtin_trap();
  if (bundle->usable() != bundle->error().empty()) __builtin_trap();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return 0;
  if (bundle->AddTo(store) != bundle->usable()) __builtin_trap();
  X509_STORE_free(store);
  return 0;
}
