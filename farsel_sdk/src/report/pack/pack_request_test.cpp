/*
 * Checks packing stage by stage and then as a whole, with the fake collector in the server's place
 * to open finished frames. The event time and frame layout tests are pure computations. The others
 * run in a fixture, because they depend on two things shared by the process: the active
 * configuration and the session key. Responses are built by a helper that wraps a verdict in the
 * layers DecodeResponseBody removes. The last test breaks the shared key setup on purpose and then
 * restores it to show that packing recovers.
 */
#include "farsel_sdk/src/report/pack/pack_request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <set>
#include <thread>

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/codec/codec_test_util.h"
#include "farsel_sdk/src/report/pack/crypto.h"
#include "farsel_sdk/src/report/pack/pack_test_util.h"
#include "testing/fake_collector/collector_protocol.h"

namespace {

using codec::testing_hex::Bytes;
using codec::testing_hex::Hex;
using fake_collector::Pairs;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The test keys and the application key are process-wide settings, so SetUp applies them before
// each test instead of relying on what an earlier test left behind.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = pack_testing::LogInRoot(root_);
    pack_testing::UseTestKeys();
    Farsel::MutableActiveConfig().app_key = "TESTAPPKEY000001";
  }

  testing_support::ScopedRoot root_;
  std::filesystem::path log_;
};

TEST(PackEventTime, ParameterOrNow) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<int64_t> time;  // none: the current time
  } cases[] = {
      {"milliseconds", "1700000000000", 1700000000000},
      {"negative", "-5", -5},
      {"digits then text", "1700000000000abc", 1700000000000},
      {"leading blank", " 42", 42},
      {"letters", "abc", std::nullopt},
      {"empty", "", std::nullopt},
      {"out of range", "99999999999999999999", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The unrelated entry makes the "absent" case a missing key in a filled map, not just an empty
    // map.
    Farsel::ParamMap params{{"other", "1"}};
    if (c.value) params["event_time"] = *c.value;
    // The current time cannot be known in advance, so it is bracketed: a fallback value must lie
    // between a clock reading taken before the call and one taken after it.
    const int64_t before = NowMs();
    const int64_t time = Farsel::GetEventTime(params);
    if (c.time) {
      EXPECT_EQ(time, *c.time) << c.name;
    } else {
      EXPECT_GE(time, before) << c.name;
      EXPECT_LE(time, NowMs()) << c.name;
    }
  }
}

TEST_F(PackTest, RequestHoldsTheOneEventWithEscapedValues) {
  codec::RequestPackage package;
  // The key "k=1|2" holds characters that are escaped in values, which shows that keys are left
  // alone. CR and LF each become a space, so "x\r\ny" turns into x, two spaces, y.
  ASSERT_TRUE(Farsel::BuildRequestPackage(
      "dt_click", {{"event_time", "1700000000000"}, {"k=1|2", "a=b&c+d|e"}, {"crlf", "x\r\ny"}}, package));
  EXPECT_EQ(package.protocol, 2);
  EXPECT_EQ(package.app_key, "TESTAPPKEY000001");
  EXPECT_EQ(package.sdk_version, "1.1.2.4");
  EXPECT_EQ(package.platform, "win");
  EXPECT_EQ(package.field2, "");
  ASSERT_EQ(package.events.count(), 1u);

  codec::InputStream in;
  // The package stores each event as encoded bytes, so the record has to be decoded before its
  // fields can be compared.
  in.SetBuffer(package.events.at(0));
  codec::EventRecord event;
  ASSERT_EQ(in.ReadStruct(event), codec::kOk) << in.error();
  EXPECT_EQ(event.event_code, "dt_click");
  EXPECT_EQ(event.event_time, 1700000000000);
  Pairs params;
  ASSERT_EQ(codec::DecodeStringMap(event.params, params), codec::kOk);
  // Keys stay as given, in ascending byte order; values are escaped.
  EXPECT_EQ(params, (Pairs{{"crlf", "x  y"}, {"event_time", "1700000000000"}, {"k=1|2", "a%3Db%26c%2Bd%7Ce"}}));

  // The whole request encodes and reads back.
  const auto encoded = Farsel::EncodeRequestPackage(package);
  ASSERT_TRUE(encoded);
  codec::InputStream request_in;
  request_in.SetBuffer(*encoded);
  codec::RequestPackage read;
  ASSERT_EQ(read.Read(request_in), codec::kOk) << request_in.error();
  EXPECT_EQ(read.events.at(0), package.events.at(0));
}

TEST(PackFrame, LengthFieldCountsItselfAndTheLineEnd) {
  // Empty header (2 bytes), body head and element head (2), its length as a
  // 16-bit integer field (3), 293 body bytes: a payload of 300 bytes.
  codec::SocketRequestPackage envelope;
  envelope.body.assign(293, 'b');
  const auto frame = Farsel::EncodeFrame(envelope);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 304u);
  EXPECT_EQ(Hex(frame->substr(0, 2)), "01 30");
  // 08 0C is the empty header, 1D 00 the body head and element head, and 01 01 25 the length
  // field: 0x0125 = 293.
  EXPECT_EQ(Hex(frame->substr(2, 7)), "08 0C 1D 00 01 01 25");
  EXPECT_EQ(frame->substr(302), "\r\n");
}

TEST(PackFrame, FrameTooLongForItsLengthIsRefused) {
  // Header 2 + body heads 2 + 32-bit length field 5 + body + 4 framing bytes.
  codec::SocketRequestPackage largest;
  // 13 is the sum of those parts, 2 + 2 + 5 + 4, so the body has 65,522 bytes and the frame
  // exactly 65,535, the most 16 bits can state.
  largest.body.assign(65535 - 13, 'b');
  const auto frame = Farsel::EncodeFrame(largest);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 65535u);
  EXPECT_EQ(Hex(frame->substr(0, 2)), "FF FF");

  codec::SocketRequestPackage too_long;
  // One body byte more makes 65,536 = 0x10000, whose low 16 bits are all zero.
  too_long.body.assign(65535 - 12, 'b');
  EXPECT_EQ(Farsel::EncodeFrame(too_long), std::nullopt);
}

TEST_F(PackTest, BodyIsPaddedGzipUnderTheSessionKey) {
  const auto key = Farsel::SessionKeyBlock();
  ASSERT_TRUE(key);
  // Inputs whose gzip output is 32 and 33 bytes long: both end up in three
  // blocks, padded with 16 bytes of 0x10 and 15 bytes of 0x0F.
  for (const size_t gzip_size : {32u, 33u}) {
    std::string input;
    std::string compressed;
    // The gzip length cannot be chosen directly, so it is searched for: each seed grows an input
    // one pseudo-random byte at a time and compresses it at every step. The break comes before the
    // next byte is added, so input and compressed still belong together afterwards.
    for (uint32_t seed = 1; seed < 100 && compressed.size() != gzip_size; ++seed) {
      input.clear();
      for (uint32_t n = 0, x = seed; n < 40; ++n) {
        if (codec::GzipCompress(input, compressed) && compressed.size() == gzip_size) break;
        x = x * 1103515245 + 12345;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        input += static_cast<char>(x >> 16);
      }
    }
    // Fails here if the seeds run out without a hit, before the padding checks could rest on a
    // wrong size.
    ASSERT_EQ(compressed.size(), gzip_size);
    const auto body = Farsel::EncryptBody(*key, input);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 48u);
    std::string plain;
    ASSERT_TRUE(codec::AesCbcDecrypt(key->key, *body, plain));
    // The padding count is also the value of each padding byte: 48 - 33 = 15 gives fifteen bytes
    // of 0x0F.
    const size_t pad = 48 - gzip_size;
    EXPECT_EQ(plain.substr(gzip_size), std::string(pad, static_cast<char>(pad))) << gzip_size;
    EXPECT_EQ(Farsel::DecryptBody(*key, *body), input);
  }
}

TEST_F(PackTest, BodiesThatAreNotCipherTextOfGzip) {
  const auto key = Farsel::SessionKeyBlock();
  ASSERT_TRUE(key);
  std::string not_gzip;
  // 32 bytes are two whole blocks, so this body decrypts without error and is refused only at the
  // gzip step. The lengths 15 and 33 already fail as partial blocks.
  ASSERT_TRUE(codec::AesCbcEncrypt(key->key, std::string(32, 'p'), not_gzip));
  for (const std::string& body : {std::string(), std::string(15, 'x'), std::string(33, 'x'), not_gzip}) {
    EXPECT_EQ(Farsel::DecryptBody(*key, body), std::nullopt) << body.size();
    EXPECT_EQ(Farsel::DecodeResponseBody(*key, body), std::nullopt) << body.size();
  }
}

// A response body: the attribute packet with the given attribute, encrypted
// as the server does.
std::string ResponseBody(const Farsel::SessionKey& key, std::string_view name, int32_t result) {
  // The layers go on from the inside out: the verdict struct becomes an attribute's value, the
  // attribute map becomes the bytes of field 7, and EncryptBody compresses and encrypts the whole.
  codec::ResponsePackage verdict;
  verdict.result = result;
  codec::OutputStream detail;
  detail.WriteStruct(verdict);
  codec::StringMap attributes("list<char>");
  attributes.Add(name, detail.buffer());
  codec::OutputStream data;
  data.WriteStringMap(attributes, 0);
  codec::OutputStream fields;
  fields.WriteShort(1, 1);
  fields.WriteInt32(0, 4);
  fields.WriteString("", 5);
  fields.WriteString("", 6);
  fields.WriteBytes(data.buffer(), 7);
  return *Farsel::EncryptBody(key, Bytes("00 00 00 00") + fields.buffer());
}

TEST_F(PackTest, VerdictOnlyFromTheDetailAttribute) {
  const auto key = Farsel::SessionKeyBlock();
  ASSERT_TRUE(key);
  const auto failed = Farsel::DecodeResponseBody(*key, ResponseBody(*key, "detail", -1));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, -1);
  const auto delivered = Farsel::DecodeResponseBody(ResponseBody(*key, "detail", 7));  // the process's key
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->result, 7);
  // This body differs from the readable ones in its attribute name and result only; "details"
  // shows that the name must match in full, not just at its start.
  EXPECT_EQ(Farsel::DecodeResponseBody(*key, ResponseBody(*key, "details", 0)), std::nullopt);
}

TEST_F(PackTest, FrameCarriesTheHeaderAndTheEventForTheServer) {
  const Farsel::ParamMap params{{"event_time", "1700000000000"}, {"log_id", "7"}, {"name", "a=b"}};
  std::string frame;
  ASSERT_TRUE(Farsel::PackRequest("dt_start", params, frame));
  const auto keys = fake_collector::KeyPair::ForProcess();
  std::string error;
  const auto decoded = fake_collector::DecodeRequestFrame(*keys, frame, &error);
  ASSERT_TRUE(decoded) << error;
  ASSERT_EQ(decoded->events.size(), 1u);
  const fake_collector::ReceivedEvent& event = decoded->events[0];
  EXPECT_EQ(event.event_code, "dt_start");
  EXPECT_EQ(event.event_time, 1700000000000);
  EXPECT_EQ(event.params, (Pairs{{"event_time", "1700000000000"}, {"log_id", "7"}, {"name", "a%3Db"}}));
  EXPECT_EQ(event.app_key, "TESTAPPKEY000001");
  // Stops the test before index 4 is read from a shorter header.
  ASSERT_EQ(event.header.size(), 7u);
  EXPECT_EQ(event.header[4].first, "frs_key");
  // A 1024-bit RSA key gives 128 bytes, and Base64 turns them into 43 groups of 4 characters: 172.
  EXPECT_EQ(event.header[4].second.size(), 172u);
  // The envelope differs from run to run, so the expected list borrows the received value; the
  // other entries and their order are fixed.
  EXPECT_EQ(event.header, (Pairs{{"sdk_platform", "2"},
                                 {"encr_type", "rsapost"},
                                 {"version", "v2"},
                                 {"cmd", "request_v2"},
                                 {"frs_key", event.header[4].second},
                                 {"qel_version", "3.0"},
                                 {"TYPE_COMPRESS", "2"}}));
  EXPECT_EQ(decoded->session_key, Farsel::SessionKeyBlock()->key);
}

TEST_F(PackTest, FailedPackingLeavesTheFrameAlone) {
  std::string frame = "previous";
  EXPECT_FALSE(Farsel::PackRequest("", {{"a", "1"}}, frame));
  EXPECT_EQ(frame, "previous");
  // An event too big for one frame is refused, not cut: 70,000 bytes that
  // do not compress.
  std::string noise;
  // Adding 1 to a remainder of 0 to 254 gives bytes from 1 to 255. A zero byte must not occur,
  // because EscapeValue would end the value there and the event could fit a frame after all.
  for (uint32_t i = 0, x = 1; i < 70000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(1 + (x >> 16) % 255);
  }
  const Farsel::ParamMap big{{"noise", noise}};
  EXPECT_FALSE(Farsel::PackRequest("dt_big", big, frame));
  EXPECT_EQ(frame, "previous");
  EXPECT_NE(pack_testing::LogText(log_).find("event dt_big does not fit a frame"), std::string::npos);
}

TEST_F(PackTest, SessionKeyIsMadeOnceForTheProcess) {
  std::string first, second;
  ASSERT_TRUE(Farsel::PackRequest("dt_a", {}, first));
  ASSERT_TRUE(Farsel::PackRequest("dt_b", {}, second));
  const auto keys = fake_collector::KeyPair::ForProcess();
  const auto a = fake_collector::DecodeRequestFrame(*keys, first, nullptr);
  const auto b = fake_collector::DecodeRequestFrame(*keys, second, nullptr);
  ASSERT_TRUE(a && b);
  // RSA padding is random, so equal envelopes show that the key was encrypted once and the result
  // reused, not encrypted again for each request.
  EXPECT_EQ(a->events[0].frs_key, b->events[0].frs_key);
  EXPECT_EQ(a->session_key, b->session_key);

  const std::string pem = keys->public_key_pem();
  std::set<std::string> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The key is fetched outside the lock so that the calls can overlap; the mutex guards only
      // the set. A thread that got another pair, or none, would leave a second entry in it.
      const auto key = Farsel::SessionKeyBlock();
      std::lock_guard lock(mutex);
      seen.insert(key ? key->envelope : "none");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::set<std::string>{a->events[0].frs_key});

  // Another process makes its own pair: 16 upper-case hex digits.
  Farsel::SessionKeys another;
  const auto other = another.Get(pem);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key, a->session_key);
  EXPECT_NE(other->envelope, a->events[0].frs_key);
  EXPECT_EQ(other->key.size(), 16u);
  EXPECT_EQ(other->key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << other->key;
  EXPECT_EQ(keys->OpenEnvelope(other->envelope), other->key);
}

bool FailingRandom(uint8_t*, size_t) { return false; }

// A well-formed key of the wrong size: its 256-byte result would be 344 Base64 characters instead
// of 172, so no session key may come of it.
std::string Rsa2048PublicKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free releases
  // it.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST_F(PackTest, NoSessionKeyMeansNoPackingUntilOneCanBeMade) {
  const struct {
    const char* name;
    Farsel::RandomSource random;
    std::string public_key;
  } cases[] = {
      {"random source fails", &FailingRandom, fake_collector::KeyPair::ForProcess()->public_key_pem()},
      {"no public key", &Farsel::KernelRandom, ""},
      {"2048-bit key", &Farsel::KernelRandom, Rsa2048PublicKey()},
  };
  for (const auto& c : cases) {
    // Drops any pair already made; otherwise packing would go on with it and neither the random
    // source nor the public key of the case would be used.
    Farsel::ProcessSessionKeys().ResetForTesting(c.random);
    Farsel::MutableActiveConfig().report_public_key = c.public_key;
    std::string frame = "previous";
    EXPECT_FALSE(Farsel::PackRequest("dt_start", {}, frame)) << c.name;
    EXPECT_EQ(frame, "previous") << c.name;
    EXPECT_EQ(Farsel::SessionKeyBlock(), std::nullopt) << c.name;
  }
  // Nothing was kept from the failures: the next try with a working source
  // and key makes the pair.
  pack_testing::UseTestKeys();
  std::string frame;
  EXPECT_TRUE(Farsel::PackRequest("dt_start", {}, frame));
  EXPECT_NE(pack_testing::LogText(log_).find("no session key, event dt_start not packed"), std::string::npos);
}

}  // namespace
