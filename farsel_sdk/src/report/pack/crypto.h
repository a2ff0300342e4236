// The byte transforms of request packing: parameter-value escaping, gzip,
// PKCS#7 padding, AES-128-CBC, Base64 and the RSA public-key encryption of
// the session key. Plain functions over byte strings, no shared state, safe
// on any thread; none throws (an allocation failure is a failed result).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codec {

// A parameter value as the server reads it: line feed and carriage return
// become a space, & + = | become %26 %2B %3D %7C, every other byte (the
// percent sign too) is kept. The value ends at its first zero byte.
std::string EscapeValue(std::string_view value);

// gzip of the bytes (deflate with the gzip wrapper, default level, memory
// level 8, default strategy). False only when zlib fails.
bool GzipCompress(std::string_view in, std::string& out);

// The bytes of one gzip stream; whatever follows the stream's end (padding)
// is ignored. -1 for bytes that are not a whole gzip stream (bad data, a
// wrong check value, a stream that ends early) or that inflate to more than
// max_out bytes; 0 otherwise.
inline constexpr size_t kMaxInflatedSize = 16 * 1024 * 1024;
int GzipDecompress(std::string_view in, std::string& out, size_t max_out = kMaxInflatedSize);

// The bytes padded to the next multiple of 16 with PKCS#7: p = 16 - len % 16
// bytes of value p (a whole block of 0x10 when the length is a multiple).
std::string PadPkcs7(std::string_view bytes);

// AES-128 in CBC mode with the 16 key bytes also as the initialisation
// vector, no padding added or removed. False unless the key has 16 bytes and
// the input is a whole number of blocks.
inline constexpr size_t kAesBlock = 16;
bool AesCbcEncrypt(std::string_view key, std::string_view plain, std::string& out);
bool AesCbcDecrypt(std::string_view key, std::string_view cipher, std::string& out);

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// The text encrypted with the RSA public key (PEM, SubjectPublicKeyInfo) and
// PKCS#1 v1.5 padding, in Base64; empty when the key does not read or the
// encryption fails.
std::string RsaPublicEncrypt(std::string_view public_key_pem, std::string_view text);

}  // namespace codec
