// Packing one event into the frame that carries it to the report server, and
// reading the server's verdict back from a response body.
//
// A frame is: total length (16 bits, big-endian, counting the 2 length bytes
// and the trailing CR LF), the fields of common.SocketRequestPackage at top
// level (tag 0 the header, tag 1 the body), then 0x0D 0x0A. The body is
// AES-128-CBC (key = IV = the session key) of the PKCS#7-padded gzip of the
// encoded common.RequestPackage, which holds the one event.EventRecord.
// A frame longer than 65,535 bytes cannot state its length and is refused.
//
// Nothing here keeps state but the process's session key (session_key.h);
// every function is safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "farsel_sdk/src/report/codec/records.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/pack/session_key.h"

namespace Farsel {

inline constexpr size_t kMaxFrameSize = 0xFFFF;
inline constexpr const char* kSdkVersion = "1.1.2.4";

// The parameter "event_time" read as a base-10 64-bit integer (leading blanks
// and a sign allowed, text after the digits ignored); the current time in ms
// since 1970 (UTC) when it is absent, holds no number or is out of range.
int64_t GetEventTime(const ParamMap& params);

// The constant fields of a request: protocol 2, the configured application
// key, the SDK version and the platform "win".
void FillRequestPackage(codec::RequestPackage& package);

// The request holding the one event: its code, its time, its parameters with
// escaped values (keys unchanged, in the map's order). False when the event
// cannot be encoded.
bool BuildRequestPackage(std::string_view event_code, const ParamMap& params, codec::RequestPackage& package);

// The request's fields at top level.
std::optional<std::string> EncodeRequestPackage(const codec::RequestPackage& package);

// gzip, PKCS#7 padding and AES-128-CBC under the key: the padded length.
std::optional<std::string> EncryptBody(const SessionKey& key, std::string_view encoded);
// AES-128-CBC decryption under the key and gunzip of what it gives (padding
// left in place: it follows the gzip stream's end). None for a body that is
// empty or not a whole number of blocks, or whose plain text is not gzip.
std::optional<std::string> DecryptBody(const SessionKey& key, std::string_view body);

// The envelope: the seven header entries (frs_key = the key's envelope) and
// the body.
void BuildSocketRequest(const SessionKey& key, std::string body, codec::SocketRequestPackage& envelope);

// The frame of an envelope; none when it would be longer than kMaxFrameSize
// or cannot be encoded.
std::optional<std::string> EncodeFrame(const codec::SocketRequestPackage& envelope);

// The whole packing of one event under the process's session key. On success
// the frame replaces `frame`; on failure (an empty event code, no session
// key, an event that does not encode or does not fit a frame) `frame` is left
// as it was and the reason is logged.
bool PackRequest(std::string_view event_code, const ParamMap& params, std::string& frame);

// The verdict in a response body (tag 2 of common.SocketResponsePackage):
// decrypted, decompressed, read as the attribute packet, its "detail"
// attribute read as a struct. None when any step fails.
std::optional<codec::ResponsePackage> DecodeResponseBody(const SessionKey& key, std::string_view body);
// The same under the process's session key.
std::optional<codec::ResponsePackage> DecodeResponseBody(std::string_view body);

}  // namespace Farsel
