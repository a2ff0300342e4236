#include "src/install_source.h"

#include <gtest/gtest.h>

#include <ios>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "src/global_config.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::Occurrences;

using testing_support::ScriptedReply;
using testing_support::WebApiServer;

std::string EmbeddedSourceJson() {
  return testing_support::ReadHostFile(std::filesystem::path(NUVAREL_SOURCE_DIR) / "src/testdata/install_source.json");
}

TEST(InstallSourceToken, Table) {
  struct {
    std::u16string stem;
    std::u16string token;  // as the chain keeps it: at most 16 characters
  } cases[] = {
      {u"NuvarelInstaller", u"NuvarelInstaller"},
      // A copy suffix without "_" makes one long part, cut to the plain name.
      {u"NuvarelInstaller (1)", u"NuvarelInstaller"},
      {u"NuvarelInstaller-copy", u"NuvarelInstaller"},
      {u"x_wukinstaller_abcdefghijklmnopqrs", u"abcdefghijklmnop"},
      {u"wukinstaller_", u""},
      {u"wukinstaller_short", u"short"},
      {u"Wukinstaller_short", u"Wukinstaller_sho"},  // case-sensitive: no prefix, one long part
      {u"pre_dider_installer_tok_en", u"tok_en"},
      // "wukinstaller_" wins over "dider_installer_" wherever it stands.
      {u"dider_installer_a_wukinstaller_b", u"b"},
      {u"aa_0123456789abcdefXYZ_bb", u"0123456789abcdef"},
      {u"0123456789abcdef_0123456789ABCDEFG_x", u"0123456789ABCDEF"},  // the last long part
      {u"short_stem", u"short_stem"},
      {u"abc", u"abc"},
      {u"exactly15chars_", u"exactly15chars_"},
      {u"__", u"__"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string token = GetInstallSourceToken(c.stem);
    if (token.size() > kInstallSourceTokenMax) token.resize(kInstallSourceTokenMax);
    EXPECT_EQ(token, c.token) << std::string(c.stem.begin(), c.stem.end());
  }
}

TEST(InstallSourceResource, BytesUnchangedOrNothing) {
  EXPECT_EQ(LoadInstallSourceResource(platform::resources::CurrentModule()), EmbeddedSourceJson());
  EXPECT_EQ(LoadInstallSourceResource(nullptr), "");
}

// The chain against a local web API: the token is asked for, an empty answer
// falls back to resource 109, and without a resource the built-in text
// applies.
class InstallSourceChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    server_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(server_->Start());
    server_->SetSigningKey(kKey);
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json",
        nlohmann::json{
            {"extra_ca_bundle", ca_->ca_path().string()},
            {"web_api",
             {{"production_host", server_->HostPort()}, {"test_host", server_->HostPort()}, {"signing_key", kKey}}}});
    MultiInst::GetInstance().Init(u"Nuvarel");
    Logger::GetInstance()->Start("install_source_chain_test", std::ios_base::app);
  }

  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(platform::special_folders::TempPath() +
                                               u"Corvane\\Nuvarel\\install_source_chain_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  // Runs the chain for an installer of that file name.
  std::string Read(const std::u16string& path, std::optional<platform::resources::ModuleHandle> module) {
    GlobalConfig config(std::vector<std::u16string>{path});
    config.source_origin.executable_path = path;
    config.source_origin.module = module;
    // Not about the request's limit: the web API's answer comes however busy
    // the machine is.
    config.install_source_timeout_ms = 60000;
    config.ReadInstallConfig();
    return config.install_source_text;
  }

  static constexpr const char* kPath = "/v3/dider_get_install_source";
  static constexpr const char* kKey = "92a52099633efc87b735df174d77b730";
  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<WebApiServer> server_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
};

TEST_F(InstallSourceChain, WebThenResourceThenBuiltin) {
  const std::u16string renamed = u"C:\\Users\\me\\Downloads\\Setup_wukinstaller_abcdefghijklmnopqrs.exe";
  const std::string web_source = R"({"app_id":"com.example.web","channel_id":7})";
  server_->Script(kPath, ScriptedReply::Body(nlohmann::json{{"source", web_source}}.dump()));
  EXPECT_EQ(Read(renamed, std::nullopt), web_source);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].body, R"({"source_id":"abcdefghijklmnop"})");
  EXPECT_TRUE(server_->Requests()[0].signature_valid);

  // An empty answer: resource 109, bytes unchanged (its line break included).
  server_->Script(kPath, ScriptedReply::Body(R"({"source":""})"));
  EXPECT_EQ(Read(renamed, std::nullopt), EmbeddedSourceJson());
  // A failing web API likewise.
  server_->Script(kPath, ScriptedReply::Body("oops", 500));
  EXPECT_EQ(Read(renamed, std::nullopt), EmbeddedSourceJson());
  EXPECT_EQ(server_->Requests().size(), 3u);

  // No resource either: the built-in text.
  EXPECT_EQ(Read(renamed, nullptr), kBuiltinInstallSource);
  EXPECT_EQ(server_->Requests().size(), 4u);

  // The plain installer name asks nobody, also when copied with a suffix.
  EXPECT_EQ(Read(u"C:\\Downloads\\NuvarelInstaller.exe", std::nullopt), EmbeddedSourceJson());
  EXPECT_EQ(Read(u"C:\\Downloads\\NuvarelInstaller(2).exe", nullptr), kBuiltinInstallSource);
  EXPECT_EQ(server_->Requests().size(), 4u);

  const std::string log = Log();
  const std::string fallback = "[ReadInstallConfig]: get install source from resource failed! use default\n";
  EXPECT_EQ(Occurrences(log, fallback), 2u) << log;
}

// A build without a source of its own and without an answer from the web
// API is configured by the built-in text: it reads without an error and its
// values, not the record's defaults, reach the run.
TEST_F(InstallSourceChain, BuiltinSourceConfiguresARun) {
  server_->Script(kPath, ScriptedReply::Body(R"({"source":""})"));
  GlobalConfig config(std::vector<std::u16string>{u"C:\\Downloads\\Setup_wukinstaller_abcdefghijklmnop.exe"});
  config.source_origin.executable_path = u"C:\\Downloads\\Setup_wukinstaller_abcdefghijklmnop.exe";
  config.source_origin.module = nullptr;
  ASSERT_TRUE(config.InitInstallConfig());
  const auto builtin = nlohmann::json::parse(kBuiltinInstallSource);
  ASSERT_TRUE(config.install_config.channel_id.has_value());
  EXPECT_EQ(*config.install_config.channel_id, builtin.at("channel_id").get<uint64_t>());
  EXPECT_NE(config.install_config.channel_id, InstallConfig().channel_id);
  EXPECT_EQ(config.install_config.display_name, builtin.at("display_name").get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(config.install_source_text), builtin);
  const std::string log = Log();
  EXPECT_EQ(log.find("parse install json failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("json to struct error"), std::string::npos) << log;
}

}  // namespace
