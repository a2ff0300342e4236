#include "src/web_api/get_install_source.h"

#include <gtest/gtest.h>

#include <ios>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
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

const std::string kSourcePath = "/v3/dider_get_install_source";
const std::string kSourceKey = "92a52099633efc87b735df174d77b730";
// Limits for a request whose test is not about them: it gets its answer
// however busy the machine is.
constexpr int32_t kSourceRoomMs = 60000;

// Production and test web-API hosts are two local HTTPS servers.
class InstallSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    production_ = std::make_unique<WebApiServer>(ca_.get());
    test_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(production_->Start());
    ASSERT_TRUE(test_->Start());
    production_->SetSigningKey(kSourceKey);
    test_->SetSigningKey(kSourceKey);
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json",
        nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()},
                       {"web_api", {{"production_host", production_->HostPort()}, {"test_host", test_->HostPort()}}}});
    Logger::GetInstance()->Start("install_source_test", std::ios_base::app);
  }

  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\install_source_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<WebApiServer> production_;
  std::unique_ptr<WebApiServer> test_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
};

TEST_F(InstallSource, RepliesGoodEmptyAndMalformed) {
  MultiInst::GetInstance().Init(u"Nuvarel");
  struct Case {
    std::string id;
    int status;
    std::string reply;
    std::string expected;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"good", 200, R"({"source":"{\"app_id\":\"com.x\"}","other":1})", R"({"app_id":"com.x"})", false},
      // An error status is no answer, even with a "source" in its body.
      {"error-status", 500, R"({"source":"kept"})", "", true},
      {"not-found", 404, R"({"source":"kept"})", "", true},
      {"last-good-status", 399, R"({"source":"used"})", "used", false},
      {"empty-source", 200, R"({"source":""})", "", false},
      {"empty-body", 200, "", "", true},
      {"malformed", 200, R"({"source":)", "", true},
      {"number", 200, R"({"source":5})", "", true},
      {"no-source", 200, R"({"data":{}})", "", true},
      {"array", 200, R"(["source"])", "", true},
  };
  for (const auto& c : cases) {
    production_->Script(kSourcePath, ScriptedReply::Body(c.reply, c.status));
    EXPECT_EQ(GetInstallSource(c.id, kSourceRoomMs), c.expected) << c.id;
    ASSERT_FALSE(production_->Requests().empty()) << c.id;
    const auto req = production_->Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, kSourcePath);
    EXPECT_EQ(req.body, nlohmann::json({{"source_id", c.id}}).dump());
    EXPECT_TRUE(req.signature_valid) << c.id;
  }
  EXPECT_TRUE(test_->Requests().empty());

  const std::string log = Log();
  for (const auto& c : cases) {
    const std::string line = "[GetInstallSource]: get install source error: " + production_->Url(kSourcePath) +
                             " {\"source_id\":\"" + c.id + "\"} " + c.reply + "\n";
    EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << c.id << "\n" << log;
  }
}

// A web API that accepts the request and never answers does not hold
// start-up: the request ends at its total limit with no answer.
TEST_F(InstallSource, SilentServerGivesEmptyText) {
  MultiInst::GetInstance().Init(u"Nuvarel");
  production_->Script(kSourcePath, ScriptedReply::Delayed(R"({"source":"late"})", std::chrono::minutes(10)));
  EXPECT_EQ(GetInstallSource("s"), "");
  // The shipped limits: on a busy machine the TLS hand-shake alone may take
  // longer than the connect limit, and then the request never arrives.
  EXPECT_LE(production_->Requests().size(), 1u);
  EXPECT_NE(Log().find("get install source error: " + production_->Url(kSourcePath)), std::string::npos);
}

TEST_F(InstallSource, IdIsEscapedAsJson) {
  MultiInst::GetInstance().Init(u"Nuvarel");
  production_->Script(kSourcePath, ScriptedReply::Body(R"({"source":"{}"})"));
  const std::string id = "a\"b\\c\n},\"x\":\"";
  EXPECT_EQ(GetInstallSource(id, kSourceRoomMs), "{}");
  ASSERT_EQ(production_->Requests().size(), 1u);
  const auto sent = nlohmann::json::parse(production_->Requests()[0].body);
  EXPECT_EQ(sent, nlohmann::json({{"source_id", id}}));
  EXPECT_EQ(sent.size(), 1u);
  Log();
}

TEST_F(InstallSource, ApiDebugModeUsesTheTestHost) {
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Corvane\\Nuvarel", u"api_debug_mode", 1));
  MultiInst::GetInstance().Init(u"Nuvarel");
  test_->Script(kSourcePath, ScriptedReply::Body(R"({"source":"from test"})"));
  EXPECT_EQ(GetInstallSource("s", kSourceRoomMs), "from test");
  EXPECT_TRUE(production_->Requests().empty());
  ASSERT_EQ(test_->Requests().size(), 1u);
  EXPECT_TRUE(test_->Requests()[0].signature_valid);
  Log();
}

TEST_F(InstallSource, UntrustedServerGivesEmptyText) {
  MultiInst::GetInstance().Init(u"Nuvarel");
  testing_support::TestCa stranger(root_.path() / "stranger");
  ASSERT_TRUE(stranger.ok());
  // Both hosts are taken: the production server of this case is a stranger
  // listening where the settings point.
  production_->Stop();
  WebApiServer impostor(&stranger);
  ASSERT_TRUE(impostor.Start());
  impostor.Script(kSourcePath, ScriptedReply::Body(R"({"source":"evil"})"));
  // The settings were read at the first request of this process, which has
  // not happened yet, so they can still name the impostor.
  testing_support::ScopedDeployment redirect(
      root_.path() / "deployment2.json",
      nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()},
                     {"web_api", {{"production_host", impostor.HostPort()}, {"test_host", test_->HostPort()}}}});
  EXPECT_EQ(GetInstallSource("s"), "");
  EXPECT_TRUE(impostor.Requests().empty());
  EXPECT_NE(Log().find("get install source error: " + impostor.Url(kSourcePath)), std::string::npos);
}

}  // namespace
