#include "common/deployment/deployment_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/scoped_root.h"

namespace {

using deployment::Settings;

TEST(DeploymentSettings, CompiledValuesAreComplete) {
  const Settings s = deployment::Compiled();
  EXPECT_EQ(s.web_api.signing_key, "92a52099633efc87b735df174d77b730");
  EXPECT_FALSE(s.web_api.production_host.empty());
  EXPECT_FALSE(s.web_api.test_host.empty());
  EXPECT_NE(s.web_api.production_host, s.web_api.test_host);
  EXPECT_EQ(s.report_server.port, 8081);
  EXPECT_EQ(s.report_server.public_key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(s.sdk.app_key, "0ZKD3WNU615YFJR8");
  EXPECT_EQ(s.sdk.debug_app_key, "TQLMRAVEXO47215D");
  EXPECT_TRUE(s.extra_ca_bundle.empty());
}

TEST(DeploymentSettings, OverrideFileReplacesOnlyTheKeysItHolds) {
  testing_support::ScopedRoot root;
  const auto file = root.path() / "deployment.json";
  testing_support::WriteHostFile(
      file, R"({"web_api": {"production_host": "127.0.0.1:4431"}, "extra_ca_bundle": "/tmp/ca.pem", "other": 1})");
  setenv(deployment::kOverrideVariable, file.c_str(), 1);
  const Settings& s = deployment::Get();
  EXPECT_EQ(s.web_api.production_host, "127.0.0.1:4431");
  EXPECT_EQ(s.extra_ca_bundle, "/tmp/ca.pem");
  EXPECT_EQ(s.web_api.test_host, deployment::Compiled().web_api.test_host);
  EXPECT_EQ(s.web_api.signing_key, deployment::Compiled().web_api.signing_key);
  unsetenv(deployment::kOverrideVariable);
}

TEST(DeploymentSettings, InvalidOverrideFileIsIgnoredWhole) {
  testing_support::ScopedRoot root;
  const auto file = root.path() / "deployment.json";
  testing_support::WriteHostFile(file, R"({"extra_ca_bundle": "/tmp/ca.pem", "web_api": {"signing_key": "ABC"}})");
  setenv(deployment::kOverrideVariable, file.c_str(), 1);
  const Settings& s = deployment::Get();
  EXPECT_EQ(s.extra_ca_bundle, "");
  EXPECT_EQ(s.web_api.signing_key, deployment::Compiled().web_api.signing_key);
  unsetenv(deployment::kOverrideVariable);
}

TEST(DeploymentSettings, ParseRejectsBadValues) {
  const Settings base = deployment::Compiled();
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{\"web_api\": 5}",
      "{\"web_api\": {\"test_host\": 5}}",
      "{\"web_api\": {\"test_host\": \"https://evil.example\"}}",
      "{\"web_api\": {\"production_host\": \"a.example/path\"}}",
      "{\"web_api\": {\"production_host\": \"user@a.example\"}}",
      "{\"web_api\": {\"production_host\": \"\"}}",
      "{\"web_api\": {\"signing_key\": \"92A52099633EFC87B735DF174D77B730\"}}",
      "{\"web_api\": {\"signing_key\": \"92a52099633efc87b735df174d77b73\"}}",
      "{\"report_server\": {\"port\": 0}}",
      "{\"report_server\": {\"port\": 65536}}",
      "{\"report_server\": {\"port\": \"8081\"}}",
      "{\"extra_ca_bundle\": null}",
      "{\"diagnosis_upload\": {\"test_host\": \"https://up.example\"}}",
      "{\"diagnosis_upload\": {\"production_host\": 1}}",
  };
  for (const auto& text : bad) EXPECT_FALSE(deployment::Parse(text, base)) << text;
  const auto ok = deployment::Parse(R"({"report_server": {"port": 18081}, "web_api": {"test_host": "[::1]:8443"}})", base);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->report_server.port, 18081);
  EXPECT_EQ(ok->web_api.test_host, "[::1]:8443");
  const auto upload = deployment::Parse(R"({"diagnosis_upload": {"test_host": "127.0.0.1:9443"}})", base);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->diagnosis_upload.test_host, "127.0.0.1:9443");
  EXPECT_EQ(upload->diagnosis_upload.production_host, base.diagnosis_upload.production_host);
}

}  // namespace
