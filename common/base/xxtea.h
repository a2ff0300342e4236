// XXTEA (Corrected Block TEA) over a whole block, and its Base64 wrapping
// that protects values in the local settings store.
//
// Block layout: the plain bytes packed little-endian into n = ceil(len / 4)
// words (last word zero-filled), then one word holding the plain length;
// all n + 1 words are enciphered and written out little-endian.
// Key: the first 16 bytes of the key text, read as four little-endian words;
// the first zero byte ends it (it and everything after count as zero), so a
// shorter text acts as if padded with zeros. Only 16 bytes are ever read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The cipher block of the plain bytes; nullopt for empty input or a length
// that does not fit the length word.
std::optional<std::string> xxtea_encrypt(std::string_view data, std::string_view key);
// The plain bytes of a block; nullopt for empty input or a block whose
// length word does not fit its size (the block of one word is never valid).
std::optional<std::string> xxtea_decrypt(std::string_view data, std::string_view key);

namespace base {

// Base64 of the cipher block; empty on failure (empty plain bytes).
std::string XxteaEncryptToBase64(std::string_view key, std::string_view plain);
// The text is read up to its first zero byte. Empty on failure: empty text,
// malformed Base64, a block that fails the length test.
std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text);

}  // namespace base
