/*
 * Encrypts and decrypts byte strings with XXTEA. Encryption packs the bytes into words, appends
 * their length, enciphers the words in place and unpacks them; decryption runs the same path
 * backwards and uses the length word to drop the padding. The Base64 functions wrap these two and
 * turn every nullopt into an empty string.
 */
#include "common/base/xxtea.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "common/base/encoding.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

struct Key {
  uint32_t words[4] = {};
};

Key FixKey(std::string_view text) {
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < 16 && i < text.size(); ++i) {
    if (text[i] == '\0') break;
    bytes[i] = static_cast<uint8_t>(text[i]);
  }
  Key key;
  for (int i = 0; i < 4; ++i) {
    key.words[i] = uint32_t{bytes[i * 4]} | (uint32_t{bytes[i * 4 + 1]} << 8) | (uint32_t{bytes[i * 4 + 2]} << 16) |
                   (uint32_t{bytes[i * 4 + 3]} << 24);
  }
  return key;
}

// Needs count * 4 >= bytes.size(), or the index runs past the vector. Bytes go through uint8_t
// first, since a negative char would spread its sign bits over the word.
std::vector<uint32_t> ToWords(std::string_view bytes, size_t count) {
  std::vector<uint32_t> words(count, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * (i % 4));
  }
  return words;
}

std::string ToBytes(const std::vector<uint32_t>& words, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
  return out;
}

// y is the word after position p and z the one before it, both taken around the ring.
uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const Key& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k.words[(p & 3) ^ e] ^ z));
}

void Encipher(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  if (n < 2) return;
  // Short blocks get more rounds: 2 words take 32, 13 take 10, and more than 52 take 6.
  uint32_t rounds = static_cast<uint32_t>(6 + 52 / n);
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  while (rounds-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      // z keeps the new value, so each word feeds into the next; p leaves the loop as n - 1, which
      // the last word's Mx needs.
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    const uint32_t y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decipher(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  if (n < 2) return;
  const uint32_t rounds = static_cast<uint32_t>(6 + 52 / n);
  // The sum that Encipher ends with, modulo 2^32; rounds and words are then undone in reverse
  // order.
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    const uint32_t z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

}  // namespace

std::optional<std::string> xxtea_encrypt(std::string_view data, std::string_view key_text) {
  const Key key = FixKey(key_text);
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max() - 8) return std::nullopt;
  const size_t n = (data.size() + 3) / 4;
  // One word beyond the data, for the length.
  std::vector<uint32_t> words = ToWords(data, n + 1);
  words[n] = static_cast<uint32_t>(data.size());
  Encipher(words, key);
  return ToBytes(words, words.size() * 4);
}

std::optional<std::string> xxtea_decrypt(std::string_view data, std::string_view key_text) {
  const Key key = FixKey(key_text);
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max() - 8) return std::nullopt;
  const size_t w = (data.size() + 3) / 4;
  if (w < 2) return std::nullopt;  // no room for a length word and data
  std::vector<uint32_t> words = ToWords(data, w);
  Decipher(words, key);
  const uint64_t m = words[w - 1];
  const uint64_t k = 4 * (uint64_t{w} - 1);
  // The length must fall in the last data word: with w = 3, k is 8 and only 5 to 8 pass. A wrong
  // key usually fails here, but this is no integrity check.
  if (m + 3 < k || m > k) return std::nullopt;
  return ToBytes(words, static_cast<size_t>(m));
}

namespace base {

std::string XxteaEncryptToBase64(std::string_view key, std::string_view plain) {
  // The argument order differs between the two layers, and as both are string views the compiler
  // would accept a swap.
  auto block = xxtea_encrypt(plain, key);
  if (!block) return {};
  return Base64Encode(*block);
}

std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text) {
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  if (text.empty()) return {};
  auto block = Base64Decode(text);
  if (!block || block->empty()) return {};
  auto plain = xxtea_decrypt(*block, key);
  if (!plain) return {};
  return std::move(*plain);
}

}  // namespace base
