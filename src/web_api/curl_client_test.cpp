/*
 * Checks MakeSignature against fixed digests, then CurlClient::Post against a local HTTPS server
 * that records requests and reports whether their signature fits its key. The fixture creates a
 * certificate authority, names it in the deployment settings so the client accepts the server, and
 * scripts one reply. The tests then post and compare the recorded request with the fields Post
 * left in the client.
 */
#include "src/web_api/curl_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/deployment/deployment_settings.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/folder_maker.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::ScriptedReply;
using testing_support::WebApiServer;
using web_client::curl::CurlClient;
using web_client::curl::MakeSignature;

// Has to equal the signing key of the compiled deployment settings: the server verifies with this
// one while a fresh client signs with the deployment's.
const std::string kKey = "92a52099633efc87b735df174d77b730";
// Limits of a post whose test is not about them: it reaches the server
// however busy the machine is.
constexpr int32_t kSignedRoomMs = 60000;

TEST(MakeSignature, Md5OfBodyTimestampKeyAndNonce) {
  struct Case {
    std::string body;
    std::string key;
    int64_t timestamp;
    uint32_t nonce;
    std::string signature;
  };
  // The first case hashes "0k0". The last has the largest 32-bit nonce, which must be printed as
  // 4294967295 and not as -1.
  const std::vector<Case> cases = {
      {"", "k", 0, 0, "59106987f1c9e1866f76656598d02451"},
      // 16 + 13 + 32 + 3 = 64 signed bytes.
      {"{\"source_id\":\"\"}", kKey, 1700000000123, 512, "2f3c2a8408c23bbe1dd17233a56ac1b4"},
      {"", kKey, 1, 4294967295u, "4df520223c162bc4c6efe79c5ea13159"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeSignature(c.body, c.key, c.timestamp, c.nonce), c.signature) << c.body;
}

class SignedClient : public ::testing::Test {
 protected:
  // The order matters: the settings name the CA's bundle and the server takes the CA, so the CA
  // comes first. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json", nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()}});
    server_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(server_->Start());
    server_->SetSigningKey(kKey);
    server_->Script("/v3/signed", ScriptedReply::Body("{\"ok\":true}"));
  }

  // Members are destroyed in reverse order, so the server goes before the CA it was given a
  // pointer to, and the root directory holding their files goes last.
  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
  std::unique_ptr<WebApiServer> server_;
};

// Reads the same system clock in the same unit as the client's stamp, so the two can be compared
// directly.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(SignedClient, ServerVerifiesTheSignature) {
  uint32_t previous_nonce = 0;
  // The empty second body checks that a post without content is still signed, with Content-Length
  // "0" and a signed text that starts at the timestamp.
  for (const std::string& body : {std::string("{\"source_id\":\"abc\"}"), std::string()}) {
    CurlClient client;
    EXPECT_EQ(client.signing_key, deployment::Compiled().web_api.signing_key);
    client.url = server_->Url("/v3/signed");
    client.body = body;
    client.connect_timeout_ms = client.timeout_ms = kSignedRoomMs;
    const int64_t before = WallMs();
    const auto response = client.Post();
    const int64_t after = WallMs();
    EXPECT_TRUE(response.PostSucceeded()) << response.error_code;
    EXPECT_GE(client.timestamp, before);
    EXPECT_LE(client.timestamp, after);

    // Fatal on purpose: back() on an empty list would be undefined.
    ASSERT_FALSE(server_->Requests().empty());
    const auto req = server_->Requests().back();
    EXPECT_TRUE(req.signed_request);
    EXPECT_TRUE(req.signature_valid);
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Raz-Access-Businessid"), "pc_wuk");
    EXPECT_EQ(req.Header("Raz-Access-Guid"), FarselClient::FarselDeviceId());
    EXPECT_EQ(req.Header("Raz-Access-Nonce"), std::to_string(client.nonce));
    EXPECT_EQ(req.Header("Raz-Access-Timestamp"), std::to_string(client.timestamp));
    // Post leaves its timestamp and nonce in the client, which lets the test recompute the
    // signature afterwards.
    EXPECT_EQ(req.Header("Raz-Access-Signature"), MakeSignature(body, kKey, client.timestamp, client.nonce));
    // The key may enter the hash only, so no header value received may contain it.
    for (const auto& [name, value] : req.headers) {
      EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
    // The first round compares with 0, the second with the nonce of the first post.
    EXPECT_NE(client.nonce, previous_nonce);
    previous_nonce = client.nonce;
  }
}

// Separates two outcomes: a wrong key still gives a signed request whose signature fails, while a
// missing hook gives one that does not count as signed.
TEST_F(SignedClient, WrongKeyOrNoHookIsNotAccepted) {
  CurlClient wrong;
  wrong.signing_key = "00000000000000000000000000000000";
  wrong.url = server_->Url("/v3/signed");
  wrong.body = "{}";
  wrong.connect_timeout_ms = wrong.timeout_ms = kSignedRoomMs;
  wrong.Post();
  ASSERT_EQ(server_->Requests().size(), 1u);
  const auto wrong_req = server_->Requests().back();
  EXPECT_TRUE(wrong_req.signed_request);
  EXPECT_FALSE(wrong_req.signature_valid);

  CurlClient unsigned_client;
  unsigned_client.on_before_request = nullptr;
  unsigned_client.url = server_->Url("/v3/signed");
  // Post sets the business id itself, outside the hook, so it is sent even unsigned; the device id
  // comes from Sign and must be absent.
  unsigned_client.business_id = "other";
  unsigned_client.headers["X-Extra"] = "1";
  unsigned_client.connect_timeout_ms = unsigned_client.timeout_ms = kSignedRoomMs;
  unsigned_client.Post();
  // The server keeps the first request, so the count is two and the newest is at the back.
  ASSERT_EQ(server_->Requests().size(), 2u);
  const auto plain = server_->Requests().back();
  EXPECT_FALSE(plain.signed_request);
  EXPECT_FALSE(plain.HasHeader("Raz-Access-Guid"));
  EXPECT_EQ(plain.Header("Raz-Access-Businessid"), "other");
  EXPECT_EQ(plain.Header("X-Extra"), "1");
  EXPECT_EQ(plain.Header("Content-Length"), "0");
}

}  // namespace
