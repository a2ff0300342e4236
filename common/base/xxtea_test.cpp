#include "common/base/xxtea.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/encoding.h"

namespace base {
namespace {

constexpr std::string_view kCipherKey = "0123456789abcdef";
constexpr std::string_view kHelloVector = "44b08d5d74d5d9c96a2daedd";

// Corrected Block TEA as Wheeler and Needham published it ("Correction to
// xtea", 1998): btea(v, n, k) codes n words in place with n > 1 and decodes
// them with -n. Written here from that description, apart from the code
// under test, so that both can be held against each other.
#define XXTEA_REFERENCE_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z)))
void ReferenceBtea(uint32_t* v, int n, const uint32_t k[4]) {
  const uint32_t delta = 0x9e3779b9;
  uint32_t y, z, sum;
  unsigned p, rounds, e;
  if (n > 1) {
    rounds = 6 + 52 / n;
    sum = 0;
    z = v[n - 1];
    do {
      sum += delta;
      e = (sum >> 2) & 3;
      for (p = 0; p < static_cast<unsigned>(n - 1); p++) {
        y = v[p + 1];
        z = v[p] += XXTEA_REFERENCE_MX;
      }
      y = v[0];
      z = v[n - 1] += XXTEA_REFERENCE_MX;
    } while (--rounds);
  } else if (n < -1) {
    n = -n;
    rounds = 6 + 52 / n;
    sum = rounds * delta;
    y = v[0];
    do {
      e = (sum >> 2) & 3;
      for (p = n - 1; p > 0; p--) {
        z = v[p - 1];
        y = v[p] -= XXTEA_REFERENCE_MX;
      }
      z = v[n - 1];
      y = v[0] -= XXTEA_REFERENCE_MX;
      sum -= delta;
    } while (--rounds);
  }
}
#undef XXTEA_REFERENCE_MX

std::string WordsToBytes(const std::vector<uint32_t>& words) {
  std::string out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Our block is the plain bytes as little-endian words followed by the length
// word, coded by the published algorithm with the key's four little-endian
// words; decoding the reference's block gives the plain bytes back.
TEST(Xxtea, AgreesWithThePublishedAlgorithm) {
  // The reference itself against the algorithm's well-known answer for two
  // zero words under the zero key.
  const uint32_t zero_key[4] = {0, 0, 0, 0};
  uint32_t zeros[2] = {0, 0};
  ReferenceBtea(zeros, 2, zero_key);
  EXPECT_EQ(zeros[0], 0x053704abu);
  EXPECT_EQ(zeros[1], 0x575d8c80u);

  struct Case {
    std::string key;  // 16 bytes, no zero byte
    uint32_t key_words[4];
    std::string plain;
    std::vector<uint32_t> words;  // plain words and the length word
  } cases[] = {
      {"0123456789abcdef", {0x33323130, 0x37363534, 0x62613938, 0x66656463}, "hello", {0x6c6c6568, 0x6f, 5}},
      {"ABCDEFGHIJKLMNOP", {0x44434241, 0x48474645, 0x4c4b4a49, 0x504f4e4d}, std::string("\0\0\0\0", 4), {0, 4}},
      {"\xff\xfe\xfd\xfc\x01\x02\x03\x04key-words!",
       {0xfcfdfeff, 0x04030201, 0x2d79656b, 0x64726f77},
       std::string(48, '\xa5'),
       std::vector<uint32_t>(12, 0xa5a5a5a5)},
  };
  cases[2].words.push_back(48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain.size());
    std::vector<uint32_t> expected = c.words;
    ReferenceBtea(expected.data(), static_cast<int>(expected.size()), c.key_words);
    const auto block = xxtea_encrypt(c.plain, c.key);
    ASSERT_TRUE(block);
    EXPECT_EQ(Hex(*block), Hex(WordsToBytes(expected)));
    EXPECT_EQ(xxtea_decrypt(WordsToBytes(expected), c.key), c.plain);
    std::vector<uint32_t> back = expected;
    ReferenceBtea(back.data(), -static_cast<int>(back.size()), c.key_words);
    EXPECT_EQ(back, c.words);
  }
  // One vector written out, as the reference computes it: "hello" under
  // "0123456789abcdef".
  EXPECT_EQ(Hex(*xxtea_encrypt("hello", kCipherKey)), kHelloVector);
}

TEST(Xxtea, BlockSizesAndPadding) {
  struct {
    size_t plain;
    size_t block;
    size_t text;
    size_t pads;
  } cases[] = {{1, 8, 12, 1}, {4, 8, 12, 1}, {5, 12, 16, 0}, {8, 12, 16, 0}, {9, 16, 24, 2}};
  for (const auto& c : cases) {
    const std::string plain(c.plain, 'x');
    const auto block = xxtea_encrypt(plain, kCipherKey);
    ASSERT_TRUE(block) << c.plain;
    EXPECT_EQ(block->size(), c.block) << c.plain;
    const std::string text = XxteaEncryptToBase64(kCipherKey, plain);
    EXPECT_EQ(text.size(), c.text) << c.plain;
    EXPECT_EQ(text.size() - text.find_last_not_of('=') - 1, c.pads) << text;
  }
  EXPECT_EQ(xxtea_encrypt("", kCipherKey), std::nullopt);
  EXPECT_EQ(XxteaEncryptToBase64(kCipherKey, ""), "");
}

TEST(Xxtea, RoundTripKeepsBinaryDataExactly) {
  const std::string cases[] = {
      std::string("\0", 1), std::string("a\0b", 3),           std::string("\0\0\0\0\xFF", 5),
      "device-id-7f1c2e",   std::string(1000, '\0') + "tail", "\xC3\xBC\x00\x01\x02\x03\x04\x05\x06",
  };
  for (const auto& plain : cases) {
    const std::string text = XxteaEncryptToBase64(kCipherKey, plain);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, Base64Encode(plain));
    EXPECT_EQ(XxteaDecryptFromBase64(kCipherKey, text), plain) << text;
    // A different key does not give the plain bytes back.
    EXPECT_NE(XxteaDecryptFromBase64("another key 1234", text), plain);
    const auto block = xxtea_decrypt(*xxtea_encrypt(plain, kCipherKey), kCipherKey);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, plain);
    EXPECT_EQ(block->c_str()[block->size()], '\0');
  }
}

TEST(Xxtea, KeyEndsAtItsFirstZeroAndAfterSixteenBytes) {
  const std::string plain = "settings value";
  const std::string reference = XxteaEncryptToBase64(std::string("short\0\0\0\0\0\0\0\0\0\0\0", 16), plain);
  for (std::string_view key : {std::string_view("short"), std::string_view("short\0junk after zero", 21),
                               std::string_view("short\0\0\0\0\0\0\0\0\0\0\0tail", 20)}) {
    EXPECT_EQ(XxteaEncryptToBase64(key, plain), reference) << key;
  }
  EXPECT_EQ(XxteaEncryptToBase64("0123456789abcdefIGNORED", plain), XxteaEncryptToBase64(kCipherKey, plain));
  EXPECT_NE(XxteaEncryptToBase64("shorT", plain), reference);
}

TEST(Xxtea, DecryptRejectsMalformedText) {
  const std::string good = XxteaEncryptToBase64(kCipherKey, "hello");
  struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"Zm9vYm", "six characters"},
      {"AAAA", "one-word block"},
      {"AAAAAAAAAAA=", "length word out of range"},
      {good.substr(0, 12), "cut block"},
      {good.substr(0, 4) + "!" + good.substr(5), "character outside the alphabet"},
  };
  for (const auto& c : cases) EXPECT_EQ(XxteaDecryptFromBase64(kCipherKey, c.text), "") << c.why;
  // The text counts up to its first zero byte.
  EXPECT_EQ(XxteaDecryptFromBase64(kCipherKey, good + std::string("\0garbage", 8)), "hello");
  EXPECT_EQ(XxteaDecryptFromBase64(kCipherKey, std::string("\0", 1) + good), "");
}

}  // namespace
}  // namespace base
