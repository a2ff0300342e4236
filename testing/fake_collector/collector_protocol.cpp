/*
 * Turns a request frame into events and a result code into a response frame. Decoding peels the
 * layers from the outside: length and CR LF, envelope, header, session key, AES, gzip, request,
 * events. The first layer that fails ends it with a reason, and no partial list of events is
 * returned. Encoding builds its layers from the inside out and needs the session key, which is why
 * DecodedRequest carries it.
 */
#include "testing/fake_collector/collector_protocol.h"

#include "farsel_sdk/src/report/codec/records.h"

namespace fake_collector {
namespace {

std::optional<DecodedRequest> Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

// The big-endian length counts its own two bytes and the CR LF: a payload of 300 bytes gives 304,
// sent as 0x01 0x30. The payload must not exceed 65531 bytes for the total to fit.
std::string Frame(const std::string& payload) {
  const size_t total = payload.size() + 4;
  std::string frame;
  frame += static_cast<char>((total >> 8) & 0xFF);
  frame += static_cast<char>(total & 0xFF);
  return frame + payload + "\r\n";
}

}  // namespace

nlohmann::json ReceivedEvent::ToJson() const {
  nlohmann::json params_json = nlohmann::json::object();
  // A key that occurs twice in params keeps only its last value here.
  for (const auto& [key, value] : params) params_json[key] = value;
  // Round through text with replacement so that bytes that are not UTF-8
  // never make printing throw.
  const nlohmann::json line = {{"connection", connection}, {"app_key", app_key}, {"event_code", event_code},
                               {"event_time", event_time}, {"frs_key", frs_key}, {"params", params_json}};
  return nlohmann::json::parse(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<DecodedRequest> DecodeRequestFrame(const KeyPair& keys, std::string_view frame, std::string* error) {
  if (frame.size() < 4) return Fail(error, "frame shorter than 4 bytes");
  // The casts keep bytes above 0x7F from being sign-extended where char is signed.
  const size_t announced = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (announced != frame.size()) {
    return Fail(error, "frame length " + std::to_string(announced) + ", received " + std::to_string(frame.size()));
  }
  if (!frame.ends_with("\r\n")) return Fail(error, "frame without CR LF");

  codec::InputStream in;
  codec::SocketRequestPackage envelope;
  // Drops the two length bytes and the CR LF; the size check above keeps the subtraction from
  // wrapping.
  in.SetBuffer(frame.substr(2, frame.size() - 4));
  if (envelope.Read(in) != codec::kOk) return Fail(error, "envelope: " + in.error());
  Pairs header;
  if (codec::DecodeStringMap(envelope.header, header) != codec::kOk) return Fail(error, "header does not decode");
  std::string frs_key;
  // The last "frs_key" wins. Without one the string stays empty, which Base64Decode refuses, so
  // the request fails at the next step.
  for (const auto& [name, value] : header) {
    if (name == "frs_key") frs_key = value;
  }
  const std::optional<std::string> session_key = keys.OpenEnvelope(frs_key);
  if (!session_key || session_key->size() != 16) return Fail(error, "frs_key does not open");
  const std::optional<std::string> padded_plain = AesDecrypt(*session_key, envelope.body);
  // A wrong session key mostly shows up here as bad padding; if the padding fits by chance, the
  // gzip check below still stands in the way.
  if (!padded_plain) return Fail(error, "body does not decrypt (or bad padding)");
  const std::optional<std::string> encoded = Gunzip(*padded_plain);
  if (!encoded) return Fail(error, "body is not one gzip stream");

  codec::InputStream request_in;
  codec::RequestPackage request;
  request_in.SetBuffer(*encoded);
  if (request.Read(request_in) != codec::kOk) return Fail(error, "request: " + request_in.error());
  DecodedRequest decoded;
  decoded.session_key = *session_key;
  // Each event is a separately encoded record. The request's fields and the envelope's header are
  // copied into each one, so an event can be read without its request; connection is not set here.
  for (size_t i = 0; i < request.events.count(); ++i) {
    codec::InputStream event_in;
    codec::EventRecord event;
    event_in.SetBuffer(request.events.at(i));
    if (event_in.ReadStruct(event) != codec::kOk) return Fail(error, "event: " + event_in.error());
    ReceivedEvent received;
    received.app_key = request.app_key;
    received.sdk_version = request.sdk_version;
    received.platform = request.platform;
    received.protocol = request.protocol;
    received.event_code = event.event_code;
    received.event_time = event.event_time;
    received.header = header;
    received.frs_key = frs_key;
    if (codec::DecodeStringMap(event.params, received.params) != codec::kOk) {
      return Fail(error, "event parameters do not decode");
    }
    decoded.events.push_back(std::move(received));
  }
  return decoded;
}

std::optional<std::string> EncodeResponseFrame(std::string_view session_key, int32_t result) {
  // The verdict is nested twice: its encoded bytes become the attribute "detail", and the encoded
  // attribute map becomes field 7 below.
  codec::ResponsePackage verdict;
  verdict.result = result;
  codec::OutputStream detail;
  if (detail.WriteStruct(verdict) != codec::kOk) return std::nullopt;
  codec::StringMap attributes("list<char>");
  attributes.Add("detail", detail.buffer());
  codec::OutputStream attribute_data;
  attribute_data.WriteStringMap(attributes, 0);

  codec::OutputStream fields;
  fields.WriteShort(1, 1);
  fields.WriteInt32(0, 4);
  fields.WriteString("", 5);
  fields.WriteString("", 6);
  fields.WriteBytes(attribute_data.buffer(), 7);
  // This inner length is four bytes, big-endian, and counts itself: 50 bytes of fields give 54,
  // sent as 00 00 00 36 in hex.
  const size_t length = fields.buffer().size() + 4;
  std::string packet;
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((length >> shift) & 0xFF);
  packet += fields.buffer();

  // Compression comes before encryption, as cipher text hardly compresses.
  const std::optional<std::string> compressed = Gzip(packet);
  if (!compressed) return std::nullopt;
  // Fails unless the session key has 16 bytes.
  const std::optional<std::string> body = AesEncrypt(session_key, *compressed);
  if (!body) return std::nullopt;
  codec::SocketResponsePackage envelope;
  envelope.body = *body;
  codec::OutputStream payload;
  if (envelope.Write(payload) != codec::kOk) return std::nullopt;
  return Frame(payload.buffer());
}

}  // namespace fake_collector
