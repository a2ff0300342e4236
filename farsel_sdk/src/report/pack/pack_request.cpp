/*
 * Turns one event into a length-prefixed frame and reads the verdict out of an encrypted response
 * body. PackRequest drives the way out: it fetches the session key, builds and encodes the
 * request, then encrypts, wraps and frames it, each stage taking the result of the one before.
 * DecodeResponseBody goes the other way, from decryption to the attribute that holds the verdict.
 * A failing stage ends the chain with false or an empty optional, so the caller's frame is written
 * only after the last stage has succeeded.
 */
#include "farsel_sdk/src/report/pack/pack_request.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

#include "farsel_sdk/src/report/codec/attribute_packet.h"
#include "farsel_sdk/src/report/pack/crypto.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace Farsel {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The header of every request envelope, in the order the server expects.
constexpr std::pair<const char*, const char*> kHeaderBefore[] = {
    {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"}, {"cmd", "request_v2"}};
// Kept apart from the first table because frs_key stands between them and is known only at run
// time: BuildSocketRequest adds it as the fifth entry of seven.
constexpr std::pair<const char*, const char*> kHeaderAfter[] = {{"qel_version", "3.0"}, {"TYPE_COMPRESS", "2"}};

}  // namespace

int64_t GetEventTime(const ParamMap& params) {
  const auto it = params.find("event_time");
  if (it == params.end()) return NowMs();
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Without digits end stays at text; a number out of range comes back clamped, with ERANGE. For
  // "1700000000000abc" end stops at the a, so the number counts.
  if (end == text || errno == ERANGE) return NowMs();
  return value;
}

void FillRequestPackage(codec::RequestPackage& package) {
  package.protocol = 2;
  package.app_key = FarselClient::config().app_key;
  package.sdk_version = kSdkVersion;
  package.platform = "win";
}

bool BuildRequestPackage(std::string_view event_code, const ParamMap& params, codec::RequestPackage& package) {
  try {
    codec::EventRecord event;
    event.event_code = event_code;
    event.event_time = GetEventTime(params);
    // event_time is not skipped: when given, it travels as a parameter as well as in the event's
    // own time field.
    for (const auto& [key, value] : params) event.params.Add(key, codec::EscapeValue(value));
    codec::OutputStream encoded;
    if (encoded.WriteStruct(event) != codec::kOk) return false;
    FillRequestPackage(package);
    package.events.Append(encoded.buffer());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::optional<std::string> EncodeRequestPackage(const codec::RequestPackage& package) {
  codec::OutputStream out;
  if (package.Write(out) != codec::kOk) return std::nullopt;
  return out.Take();
}

std::optional<std::string> EncryptBody(const SessionKey& key, std::string_view encoded) {
  std::string compressed;
  std::string cipher;
  try {
    if (!codec::GzipCompress(encoded, compressed)) return std::nullopt;
    // Compression has to come first, as cipher text hardly shrinks. AesCbcEncrypt adds no padding
    // and refuses partial blocks, hence PadPkcs7 in between.
    if (!codec::AesCbcEncrypt(key.key, codec::PadPkcs7(compressed), cipher)) return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return cipher;
}

std::optional<std::string> DecryptBody(const SessionKey& key, std::string_view body) {
  std::string plain;
  std::string inflated;
  if (body.empty() || !codec::AesCbcDecrypt(key.key, body, plain)) return std::nullopt;
  if (codec::GzipDecompress(plain, inflated) != 0) return std::nullopt;
  return inflated;
}

void BuildSocketRequest(const SessionKey& key, std::string body, codec::SocketRequestPackage& envelope) {
  for (const auto& [name, value] : kHeaderBefore) envelope.header.Add(name, value);
  envelope.header.Add("frs_key", key.envelope);
  for (const auto& [name, value] : kHeaderAfter) envelope.header.Add(name, value);
  envelope.body = std::move(body);
}

std::optional<std::string> EncodeFrame(const codec::SocketRequestPackage& envelope) {
  codec::OutputStream payload;
  if (envelope.Write(payload) != codec::kOk) return std::nullopt;
  // The 4 are the two length bytes and the CR LF. A payload of 300 bytes gives 304 = 0x0130, sent
  // as 01 then 30.
  const size_t total = payload.buffer().size() + 4;
  // The length field has 16 bits: a longer frame would announce a wrong
  // length and the server would read the rest as the next frame.
  if (total > kMaxFrameSize) return std::nullopt;
  std::string frame;
  frame.reserve(total);
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  frame += payload.buffer();
  frame += "\r\n";
  return frame;
}

bool PackRequest(std::string_view event_code, const ParamMap& params, std::string& frame) {
  if (event_code.empty()) return false;
  try {
    // Fetched once for the whole call: the body is encrypted under this pair's key and the header
    // carries its envelope, so both must come from the same pair for the server to open the body.
    const std::optional<SessionKey> key = SessionKeyBlock();
    if (!key) {
      FARSEL_LOG(kError) << "no session key, event " << event_code << " not packed";
      return false;
    }
    std::optional<std::string> encoded;
    {
      codec::RequestPackage package;
      if (!BuildRequestPackage(event_code, params, package) || !(encoded = EncodeRequestPackage(package))) {
        FARSEL_LOG(kError) << "event " << event_code << " does not encode";
        return false;
      }
    }
    std::optional<std::string> body = EncryptBody(*key, *encoded);
    if (!body) {
      FARSEL_LOG(kError) << "event " << event_code << " not encrypted";
      return false;
    }
    codec::SocketRequestPackage envelope;
    BuildSocketRequest(*key, std::move(*body), envelope);
    std::optional<std::string> packed = EncodeFrame(envelope);
    if (!packed) {
      FARSEL_LOG(kError) << "event " << event_code << " does not fit a frame";
      return false;
    }
    frame = std::move(*packed);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::optional<codec::ResponsePackage> DecodeResponseBody(const SessionKey& key, std::string_view body) {
  try {
    const std::optional<std::string> plain = DecryptBody(key, body);
    if (!plain) return std::nullopt;
    codec::AttributePacket packet;
    std::string_view detail;
    // FindAttribute needs a decoded packet, so the order matters. detail is a view, not a copy:
    // plain and packet stay in scope until the struct has been read.
    if (packet.Decode(*plain) != codec::kOk || packet.FindAttribute(detail) != codec::kOk) return std::nullopt;
    codec::InputStream in;
    codec::ResponsePackage verdict;
    if (in.SetBuffer(detail) != codec::kOk || in.ReadStruct(verdict) != codec::kOk) return std::nullopt;
    // A negative result is still a verdict and is returned as such; an empty optional means only
    // that the body could not be read.
    return verdict;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<codec::ResponsePackage> DecodeResponseBody(std::string_view body) {
  const std::optional<SessionKey> key = SessionKeyBlock();
  if (!key) return std::nullopt;
  return DecodeResponseBody(*key, body);
}

}  // namespace Farsel
