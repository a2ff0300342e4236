#include "common/base/xxtea.h"

#include <gtest/gtest.h>

#include "common/base/encoding.h"

namespace base {
namespace {

constexpr std::string_view kKey = "0123456789abcdef";

TEST(Xxtea, BlockSizesAndPadding) {
  struct {
    size_t plain;
    size_t block;
    size_t text;
    size_t pads;
  } cases[] = {{1, 8, 12, 1}, {4, 8, 12, 1}, {5, 12, 16, 0}, {8, 12, 16, 0}, {9, 16, 24, 2}};
  for (const auto& c : cases) {
    const std::string plain(c.plain, 'x');
    const auto block = xxtea_encrypt(plain, kKey);
    ASSERT_TRUE(block) << c.plain;
    EXPECT_EQ(block->size(), c.block) << c.plain;
    const std::string text = XxteaEncryptToBase64(kKey, plain);
    EXPECT_EQ(text.size(), c.text) << c.plain;
    EXPECT_EQ(text.size() - text.find_last_not_of('=') - 1, c.pads) << text;
  }
  EXPECT_EQ(xxtea_encrypt("", kKey), std::nullopt);
  EXPECT_EQ(XxteaEncryptToBase64(kKey, ""), "");
}

TEST(Xxtea, RoundTripKeepsBinaryDataExactly) {
  const std::string cases[] = {
      std::string("\0", 1),
      std::string("a\0b", 3),
      std::string("\0\0\0\0\xFF", 5),
      "device-id-7f1c2e",
      std::string(1000, '\0') + "tail",
      "\xC3\xBC\x00\x01\x02\x03\x04\x05\x06",
  };
  for (const auto& plain : cases) {
    const std::string text = XxteaEncryptToBase64(kKey, plain);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, Base64Encode(plain));
    EXPECT_EQ(XxteaDecryptFromBase64(kKey, text), plain) << text;
    // A different key does not give the plain bytes back.
    EXPECT_NE(XxteaDecryptFromBase64("another key 1234", text), plain);
    const auto block = xxtea_decrypt(*xxtea_encrypt(plain, kKey), kKey);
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
  EXPECT_EQ(XxteaEncryptToBase64("0123456789abcdefIGNORED", plain), XxteaEncryptToBase64(kKey, plain));
  EXPECT_NE(XxteaEncryptToBase64("shorT", plain), reference);
}

TEST(Xxtea, DecryptRejectsMalformedText) {
  const std::string good = XxteaEncryptToBase64(kKey, "hello");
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
  for (const auto& c : cases) EXPECT_EQ(XxteaDecryptFromBase64(kKey, c.text), "") << c.why;
  // The text counts up to its first zero byte.
  EXPECT_EQ(XxteaDecryptFromBase64(kKey, good + std::string("\0garbage", 8)), "hello");
  EXPECT_EQ(XxteaDecryptFromBase64(kKey, std::string("\0", 1) + good), "");
}

}  // namespace
}  // namespace base
