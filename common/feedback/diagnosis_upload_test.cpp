/*
 * Sends a small archive through Upload to local HTTPS servers and checks both the result and the
 * requests that arrived. Two servers play the production and the test host, and a deployment file
 * written for each test points Upload at them and names the CA to trust. A test scripts the reply
 * first, then uploads, then reads the recorded requests, so it can also prove that a host was not
 * contacted. The last test builds its own setup, because its server needs a certificate from a CA
 * that the deployment does not trust.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/feedback/diagnosis.h"
#include "common/log/logger.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::ScriptedReply;
using testing_support::WebApiServer;

// Sent as the remote_path query value. The test expects it unchanged, with its slashes unescaped.
constexpr char kKey[] = "nuvarel/diagnosis/2026/12/12/0123456789abcdef0123456789abcdef/1234.7z";
constexpr char16_t kArchive[] = u"C:\\NuvarelDiagnosis-1234.7z";

// Production and test upload hosts on 127.0.0.1, over HTTPS with a test CA
// that the deployment settings trust.
class DiagnosisUpload : public ::testing::Test {
 protected:
  // The order matters: the servers need the CA, and their HostPort values go into the deployment
  // file, so both are started before it is written.
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    production_ = std::make_unique<WebApiServer>(ca_.get());
    test_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(production_->Start());
    ASSERT_TRUE(test_->Start());
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json",
        nlohmann::json{
            {"extra_ca_bundle", ca_->ca_path().string()},
            {"diagnosis_upload", {{"production_host", production_->HostPort()}, {"test_host", test_->HostPort()}}}});
    MultiInst::GetInstance().Init(u"Nuvarel");
    testing_support::WriteHostFile(*platform::fs::ToHostPath(kArchive), "7z archive bytes");
  }

  // Destroyed from the bottom up: the deployment goes first, then the servers, then the CA they
  // hold a plain pointer to, and the root with all the files last.
  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<WebApiServer> production_;
  std::unique_ptr<WebApiServer> test_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
};

TEST_F(DiagnosisUpload, OnlyA2xxAnswerCounts) {
  Logger::GetInstance()->Start("upload_test", std::ios_base::app);
  struct {
    int status;
    // The rows sit on both sides of the range's upper end: 299 still counts as success, while a
    // redirect such as 302 is a failure like 400 or 503.
    bool success;
  } cases[] = {{200, true}, {204, true}, {299, true}, {302, false}, {399, false}, {400, false}, {503, false}};
  for (const auto& c : cases) {
    production_->Script("/upload/callback_log", ScriptedReply::Body("", c.status));
    const UploadResult result = Upload(kKey, kArchive);
    EXPECT_EQ(result.success, c.success) << c.status;
    // The message stays empty for failures too, so a caller has to look at success.
    EXPECT_TRUE(result.message.empty());
  }
  Logger::GetInstance()->Stop();

  const auto requests = production_->Requests();
  // Exactly one request per case shows that a refused upload is not sent again. The check is fatal
  // because front() below needs at least one request.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_TRUE(test_->Requests().empty());
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/upload/callback_log");
  EXPECT_EQ(first.query, std::string("remote_path=") + kKey);
  bool file_sent = false;
  for (const auto& part : first.parts) {
    // The archive travels as the form part "file" under the fixed file name "data", not under its
    // own name.
    if (part.name == "file") file_sent = part.filename == "data" && part.content == "7z archive bytes";
  }
  EXPECT_TRUE(file_sent);

  const std::string log = testing_support::ReadHostFile(
      *platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\upload_test.log"));
  // The error code is 0 in these lines because the transfer itself worked; the HTTP status alone
  // made the upload fail.
  for (int status : {302, 399, 400, 503}) {
    EXPECT_NE(log.find("[Upload]: upload diagnosis fail, error code [0], http code [" + std::to_string(status) + "]"),
              std::string::npos)
        << status << "\n"
        << log;
  }
  EXPECT_EQ(log.find("http code [200]"), std::string::npos);
}

TEST_F(DiagnosisUpload, DebugModeUsesTheTestHost) {
  // Set before the upload, this registry value moves the request from the production host to the
  // test host.
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Corvane\\Nuvarel", u"api_debug_mode", 1));
  test_->Script("/upload/callback_log", ScriptedReply::Body("{}"));
  EXPECT_TRUE(Upload(kKey, kArchive).success);
  EXPECT_EQ(test_->Requests().size(), 1u);
  EXPECT_TRUE(production_->Requests().empty());
}

TEST_F(DiagnosisUpload, MissingArchiveSendsNothing) {
  // With a good reply waiting, the failure can come only from the archive that isn't there.
  production_->Script("/upload/callback_log", ScriptedReply::Body("{}"));
  EXPECT_FALSE(Upload(kKey, u"C:\\none.7z").success);
  EXPECT_TRUE(production_->Requests().empty());
}

// The server's certificate comes from one CA while the deployment trusts another, so the TLS
// handshake has to fail.
TEST(DiagnosisUploadTls, UnknownAuthorityIsRefused) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  testing_support::TestCa trusted(root.path() / "trusted");
  testing_support::TestCa stranger(root.path() / "stranger");
  ASSERT_TRUE(trusted.ok() && stranger.ok());
  WebApiServer server(&stranger);
  ASSERT_TRUE(server.Start());
  testing_support::ScopedDeployment deployment(
      root.path() / "deployment.json", nlohmann::json{{"extra_ca_bundle", trusted.ca_path().string()},
                                                      {"diagnosis_upload", {{"production_host", server.HostPort()}}}});
  MultiInst::GetInstance().Init(u"Nuvarel");
  testing_support::WriteHostFile(*platform::fs::ToHostPath(kArchive), "7z archive bytes");
  server.Script("/upload/callback_log", ScriptedReply::Body("{}"));
  EXPECT_FALSE(Upload(kKey, kArchive).success);
  // No request was recorded, so neither the key nor the archive left before the certificate was
  // checked.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
