// Fuzzes the reading of a report server's answer under a fixed session key.
// The first byte chooses what the rest is: a whole answer as received (framing
// dropped, envelope, decryption, gunzip, attribute packet, verdict); the plain
// text of a body (encrypted here, so decryption yields it: gunzip onwards);
// or an attribute packet (compressed and encrypted here: its decoding).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "farsel_sdk/src/report/pack/crypto.h"
#include "farsel_sdk/src/report/pack/pack_request.h"
#include "farsel_sdk/src/report/request/farsel_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Farsel::SessionKey key{"0123456789ABCDEF", std::string(Farsel::kSessionKeyEnvelopeLength, 'A')};
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (const auto envelope = ParseSocketResponse(bytes)) Farsel::DecodeResponseBody(key, envelope->body);
      break;
    case 1: {
      std::string body;
      if (codec::AesCbcEncrypt(key.key, codec::PadPkcs7(bytes), body)) Farsel::DecodeResponseBody(key, body);
      break;
    }
    default:
      if (const auto body = Farsel::EncryptBody(key, bytes)) Farsel::DecodeResponseBody(key, *body);
      break;
  }
  return 0;
}
