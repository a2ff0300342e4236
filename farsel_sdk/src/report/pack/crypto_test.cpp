#include "farsel_sdk/src/report/pack/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "farsel_sdk/src/report/codec/codec_test_util.h"
#include "farsel_sdk/src/report/pack/session_key.h"
#include "testing/fake_collector/collector_crypto.h"

namespace {

using codec::testing_hex::Bytes;
using codec::testing_hex::Hex;

TEST(PackEscape, ValuesAsTheServerReadsThem) {
  const struct {
    std::string value;
    std::string sent;
  } cases[] = {
      {"a=b&c+d|e", "a%3Db%26c%2Bd%7Ce"},
      {"line\r\nbreak", "line  break"},
      {"100%", "100%"},  // the percent sign itself is not escaped
      {"", ""},
      {std::string("cut\0here", 8), "cut"},  // the value ends at its first zero byte
      {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::EscapeValue(c.value), c.sent) << c.value;
}

TEST(PackPadding, WholeBlocksWithTheirCount) {
  const struct {
    size_t length;
    size_t padded;
    char value;
  } cases[] = {{32, 48, 16}, {33, 48, 15}, {47, 48, 1}, {0, 16, 16}};
  for (const auto& c : cases) {
    const std::string padded = codec::PadPkcs7(std::string(c.length, 'x'));
    ASSERT_EQ(padded.size(), c.padded) << c.length;
    EXPECT_EQ(padded.substr(c.length), std::string(c.padded - c.length, c.value)) << c.length;
  }
}

TEST(PackAes, KnownAnswerWithTheKeyAsIv) {
  // FIPS-197 C.1: key 00..0F encrypts 00112233..FF to 69C4E0D8..; with CBC and
  // the key as IV the first block is XORed with the key first.
  const std::string key = Bytes("000102030405060708090A0B0C0D0E0F");
  const std::string plain = Bytes("00102030405060708090A0B0C0D0E0F0");
  std::string cipher;
  ASSERT_TRUE(codec::AesCbcEncrypt(key, plain, cipher));
  EXPECT_EQ(Hex(cipher), Hex(Bytes("69C4E0D86A7B0430D8CDB78070B4C55A")));
  std::string back;
  ASSERT_TRUE(codec::AesCbcDecrypt(key, cipher, back));
  EXPECT_EQ(back, plain);

  // Chaining: a second identical block encrypts differently.
  ASSERT_TRUE(codec::AesCbcEncrypt(key, plain + plain, cipher));
  EXPECT_NE(cipher.substr(0, 16), cipher.substr(16));

  EXPECT_FALSE(codec::AesCbcEncrypt(key, "not a block", cipher));
  EXPECT_FALSE(codec::AesCbcDecrypt(key, std::string(17, 'x'), cipher));
  EXPECT_FALSE(codec::AesCbcEncrypt("short key", plain, cipher));
}

TEST(PackGzip, RoundTripAndStreamsThatAreNotWhole) {
  const std::string text = "event.EventRecord " + std::string(1000, 'z');
  std::string compressed;
  ASSERT_TRUE(codec::GzipCompress(text, compressed));
  EXPECT_EQ(compressed.substr(0, 2), Bytes("1F 8B"));  // the gzip wrapper
  std::string out;
  EXPECT_EQ(codec::GzipDecompress(compressed, out), 0);
  EXPECT_EQ(out, text);
  // Padding after the stream's end is ignored.
  EXPECT_EQ(codec::GzipDecompress(codec::PadPkcs7(compressed), out), 0);
  EXPECT_EQ(out, text);

  std::string corrupt = compressed;
  corrupt[corrupt.size() - 6] ^= 0x01;  // the CRC-32
  const std::string cut = compressed.substr(0, compressed.size() - 4);
  for (const std::string& bad : {corrupt, cut, std::string("plain text"), std::string()}) {
    out = "kept";
    EXPECT_EQ(codec::GzipDecompress(bad, out), -1) << Hex(bad.substr(0, 8));
    EXPECT_EQ(out, "kept");
  }
  EXPECT_EQ(codec::GzipDecompress(compressed, out, text.size() - 1), -1);
}

TEST(PackBase64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {Bytes("FB FF FE"), "+//+"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(codec::Base64Encode(bytes), text);
}

TEST(PackRsa, SessionKeyEnvelopeOpensWithThePrivateKey) {
  const auto keys = fake_collector::KeyPair::ForProcess();
  ASSERT_TRUE(keys);
  const std::string envelope = codec::RsaPublicEncrypt(keys->public_key_pem(), "0123456789ABCDEF");
  EXPECT_EQ(envelope.size(), 172u);
  EXPECT_EQ(keys->OpenEnvelope(envelope), "0123456789ABCDEF");
  // PKCS#1 v1.5 padding is random: the same key gives another envelope.
  EXPECT_NE(codec::RsaPublicEncrypt(keys->public_key_pem(), "0123456789ABCDEF"), envelope);

  for (const std::string& pem :
       {std::string(), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
        keys->public_key_pem().substr(0, 60)}) {
    EXPECT_EQ(codec::RsaPublicEncrypt(pem, "0123456789ABCDEF"), "") << pem;
  }
}

TEST(PackRsa, DeployedServerKeyMakesSessionKeys) {
  // The key the build ships with must be a 1024-bit RSA key: any other gives
  // envelopes of another length, and no event could ever be packed.
  std::ifstream in(std::string(NUVAREL_SOURCE_DIR) + "/config/deployment.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto settings = nlohmann::json::parse(text.str());
  const std::string pem = settings.at("report_server").at("public_key");
  const auto pair = Farsel::MakeSessionKey(&Farsel::KernelRandom, pem);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->envelope.size(), 172u);
}

}  // namespace
