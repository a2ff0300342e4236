/*
 * Checks how the compiled deployment settings are combined with a JSON file named by an
 * environment variable. Parse lays JSON text over a base and yields nothing for text it rejects;
 * ApplyOverrideFile also judges the file itself and what it refers to, and answers with an error
 * text that is empty on success. Get and LoadError take the path from the variable, which belongs
 * to the whole process and so has to be set before the call under test. The tests write their
 * files below a ScopedRoot and use Compiled() as the yardstick for values that must stay as they
 * were.
 */
#include "common/deployment/deployment_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/scoped_root.h"
#include "testing/web_api_server/test_ca.h"

namespace {

using deployment::Settings;

TEST(DeploymentSettings, CompiledValuesAreComplete) {
  const Settings s = deployment::Compiled();
  EXPECT_EQ(s.web_api.signing_key, "92a52099633efc87b735df174d77b730");
  EXPECT_FALSE(s.web_api.production_host.empty());
  EXPECT_FALSE(s.web_api.test_host.empty());
  EXPECT_NE(s.web_api.production_host, s.web_api.test_host);
  EXPECT_EQ(s.report_server.port, 8081);
  // Searching backwards from position 0 can match only at the start, so 0 means the key begins
  // with this PEM header line; without it there the result is npos.
  EXPECT_EQ(s.report_server.public_key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(s.sdk.app_key, "0ZUM2GFB139EZRI5");
  EXPECT_EQ(s.sdk.debug_app_key, "TQLMRAVEXO47215D");
  EXPECT_TRUE(s.extra_ca_bundle.empty());
}

TEST(DeploymentSettings, OverrideFileReplacesOnlyTheKeysItHolds) {
  testing_support::ScopedRoot root;
  const auto file = root.path() / "deployment.json";
  // A bundle that is there (a run as root takes none that is not) but
  // cannot be used: the file's keys are applied all the same.
  const auto bundle = root.path() / "ca.pem";
  testing_support::WriteHostFile(bundle, "");
  // "other" is a key the settings do not know; it must not make the file invalid.
  testing_support::WriteHostFile(file, R"({"web_api": {"production_host": "127.0.0.1:4431"}, "extra_ca_bundle": ")" +
                                           bundle.string() + R"(", "other": 1})");
  setenv(deployment::kOverrideVariable, file.c_str(), 1);
  const Settings& s = deployment::Get();
  EXPECT_EQ(s.web_api.production_host, "127.0.0.1:4431");
  EXPECT_EQ(s.extra_ca_bundle, bundle.string());
  // The merge works per field: test_host and signing_key sit in the same web_api object as the
  // replaced production_host and still keep their compiled values.
  EXPECT_EQ(s.web_api.test_host, deployment::Compiled().web_api.test_host);
  EXPECT_EQ(s.web_api.signing_key, deployment::Compiled().web_api.signing_key);
  unsetenv(deployment::kOverrideVariable);
}

TEST(DeploymentSettings, InvalidOverrideFileIsIgnoredWhole) {
  testing_support::ScopedRoot root;
  const auto file = root.path() / "deployment.json";
  // The signing key has 3 characters instead of 32 lower-case hex digits, and this one bad value
  // must also take the well-formed bundle path down with it.
  testing_support::WriteHostFile(file, R"({"extra_ca_bundle": "/tmp/ca.pem", "web_api": {"signing_key": "ABC"}})");
  setenv(deployment::kOverrideVariable, file.c_str(), 1);
  const Settings& s = deployment::Get();
  EXPECT_EQ(s.extra_ca_bundle, "");
  EXPECT_EQ(s.web_api.signing_key, deployment::Compiled().web_api.signing_key);
  unsetenv(deployment::kOverrideVariable);
}

TEST(DeploymentSettings, ParseRejectsBadValues) {
  const Settings base = deployment::Compiled();
  // Rejected are text that is not an object, members of the wrong type (null included), hosts that
  // are empty or carry a scheme, a path or a user name, signing keys in upper case or one digit
  // short (31 instead of 32), and ports just outside 1 to 65535.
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
  // A bracketed IPv6 literal with a port is a valid host, although it contains colons of its own.
  const auto ok =
      deployment::Parse(R"({"report_server": {"port": 18081}, "web_api": {"test_host": "[::1]:8443"}})", base);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->report_server.port, 18081);
  EXPECT_EQ(ok->web_api.test_host, "[::1]:8443");
  const auto upload = deployment::Parse(R"({"diagnosis_upload": {"test_host": "127.0.0.1:9443"}})", base);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->diagnosis_upload.test_host, "127.0.0.1:9443");
  EXPECT_EQ(upload->diagnosis_upload.production_host, base.diagnosis_upload.production_host);
}

// A settings file that cannot be used is an error the program can act on,
// whatever is wrong with it; nothing is read without end or waited on.
TEST(DeploymentSettings, UnusableOverrideFileIsAnError) {
  testing_support::ScopedRoot root;
  const auto dir = root.path() / "settings";
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "fifo.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here; code
  // that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2u << 20 is 2,097,152 characters inside well-formed JSON, so size is the only reason to refuse
  // this file.
  testing_support::WriteHostFile(dir / "big.json", "{\"a\": \"" + std::string(2u << 20, 'x') + "\"}");
  testing_support::WriteHostFile(dir / "not_json.json", "{web_api");
  testing_support::WriteHostFile(dir / "wrong_type.json", R"({"web_api": {"production_host": 5}})");
  testing_support::WriteHostFile(dir / "no_bundle.json", R"({"extra_ca_bundle": "/nonexistent/ca.pem"})");
  testing_support::WriteHostFile(dir / "bundle_is_folder.json", "{\"extra_ca_bundle\": \"" + dir.string() + "\"}");
  const testing_support::TestCa ca(dir / "ca");
  ASSERT_TRUE(ca.ok());
  // The CA must exist by now because its path becomes part of the file; test_host is the value by
  // which the loop sees that the file was applied.
  testing_support::WriteHostFile(dir / "good.json", "{\"extra_ca_bundle\": \"" + ca.ca_path().string() +
                                                        "\", \"web_api\": {\"test_host\": \"127.0.0.1:9\"}}");
  // Bundles TLS would load nothing from.
  testing_support::WriteHostFile(dir / "cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  testing_support::WriteHostFile(dir / "cut_bundle.json",
                                 "{\"extra_ca_bundle\": \"" + (dir / "cut.pem").string() + "\"}");
  testing_support::WriteHostFile(dir / "no_cert.pem", "# certificates go here\n");
  testing_support::WriteHostFile(dir / "no_cert_bundle.json",
                                 "{\"extra_ca_bundle\": \"" + (dir / "no_cert.pem").string() + "\"}");
  // A report key the reporting SDK cannot encrypt with.
  testing_support::WriteHostFile(dir / "not_a_key.json", R"({"report_server": {"public_key": "not a key"}})");
  // A certificate is PEM text and contains a public key, yet it is not a public key block, so it
  // must be refused too. The JSON library escapes the line breaks of the PEM text, which plain
  // string concatenation would leave raw and so invalid.
  testing_support::WriteHostFile(
      dir / "certificate_as_key.json",
      nlohmann::json{{"report_server", {{"public_key", testing_support::ReadHostFile(ca.ca_path())}}}}.dump());
  // Another authority plus the test CA in the "TRUSTED CERTIFICATE" form,
  // whose trust settings TLS honours: the other authority still verifies
  // servers, so even settings that leave servers out leave a usable bundle.
  const testing_support::TestCa other(dir / "other");
  ASSERT_TRUE(other.ok());
  // Writes a bundle and a settings file pointing to it, both called after name, and returns the
  // settings path for the case table. trust and reject are the uses the test CA's certificate is
  // marked with; the other authority goes into the bundle first, as it is.
  const auto trusted_form = [&](const std::string& name, const std::vector<std::string>& trust,
                                const std::vector<std::string>& reject, bool usable) {
    const std::string pem =
        testing_support::AsTrustedCertificates(testing_support::ReadHostFile(ca.ca_path()), trust, reject);
    EXPECT_NE(pem.find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos) << name;
    const auto bundle = dir / (name + ".pem");
    testing_support::WriteHostFile(bundle, testing_support::ReadHostFile(other.ca_path()) + pem);
    const auto file = dir / (name + ".json");
    nlohmann::json settings{{"extra_ca_bundle", bundle.string()}};
    if (usable) settings["web_api"] = {{"test_host", "127.0.0.1:9"}};
    testing_support::WriteHostFile(file, settings.dump());
    return file.string();
  };
  struct Case {
    const char* name;
    std::string path;
    const char* says;  // empty: usable
  };
  // The trusted_form calls run while the array is built, so their files exist before the loop
  // starts. Each says is only a fragment of the expected message, which leaves the rest of the
  // wording free.
  const Case cases[] = {
      {"trusted form without settings", trusted_form("plain_trusted", {}, {}, true), ""},
      {"trusted form for servers", trusted_form("for_servers", {"serverAuth"}, {}, true), ""},
      {"trusted form for any use", trusted_form("any_use", {"anyExtendedKeyUsage"}, {}, true), ""},
      {"trusted form for clients only", trusted_form("clients_only", {"clientAuth"}, {}, true), ""},
      {"trusted form rejected for servers", trusted_form("rejected", {"serverAuth"}, {"serverAuth"}, true), ""},
      {"missing", (dir / "missing.json").string(), "cannot open it"},
      {"folder", dir.string(), "not a regular file"},
      {"endless device", "/dev/zero", "not a regular file"},
      {"fifo", fifo.string(), "not a regular file"},
      {"2 MiB", (dir / "big.json").string(), "larger than"},
      {"not JSON", (dir / "not_json.json").string(), "is not valid"},
      {"wrong type", (dir / "wrong_type.json").string(), "is not valid"},
      {"missing CA bundle", (dir / "no_bundle.json").string(), "which cannot be used: cannot open it"},
      {"CA bundle is a folder", (dir / "bundle_is_folder.json").string(), "which cannot be used: it is not a regular"},
      {"CA bundle cut short", (dir / "cut_bundle.json").string(), "begins a block that has no END line"},
      {"CA bundle without a certificate", (dir / "no_cert_bundle.json").string(), "it holds no certificate"},
      {"report key that is no key", (dir / "not_a_key.json").string(), "public_key that is not an RSA public key"},
      {"certificate as report key", (dir / "certificate_as_key.json").string(), "public_key that is not an RSA"},
      {"good", (dir / "good.json").string(), ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a value applied by one file cannot make a later case pass.
    Settings settings = deployment::Compiled();
    const std::string error = deployment::ApplyOverrideFile(c.path.c_str(), &settings);
    if (*c.says == '\0') {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(settings.web_api.test_host, "127.0.0.1:9") << c.name;
      continue;
    }
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(settings.web_api.test_host, deployment::Compiled().web_api.test_host) << c.name;
  }
}

// A run as root (sudo -E) whose environment names the settings: the file,
// and the CA bundle it names, are taken only where root alone may change
// them and the way to them; otherwise the line names them and who else may
// change them, and nothing of the file is applied. Root's own file directly
// in /tmp (sticky) is root's alone.
TEST(DeploymentSettings, ARunAsRootTakesOnlyWhatRootAloneMayChange) {
  // Giving files to another user needs root, and the ownership rule is about runs as root, so the
  // test has no meaning otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;  // nobody
  const std::string kUsers = "user nobody (65534) may change it: ";
  testing_support::ScopedRoot root;
  const auto dir = root.path() / "settings";
  const auto users = root.path() / "users";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(users);
  // Whoever owns a folder can rename or replace the files in it, so root's own file below it is no
  // better protected than the folder.
  ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
  const testing_support::TestCa ca(dir / "ca");
  ASSERT_TRUE(ca.ok());
  const auto users_bundle = dir / "users_ca.pem";
  // The same certificate as in the accepted case, so the refusal can only come from the ownership.
  std::filesystem::copy_file(ca.ca_path(), users_bundle);
  ASSERT_EQ(::chown(users_bundle.c_str(), kUser, kUser), 0);
  const auto write = [](const std::filesystem::path& file, const nlohmann::json& settings, uid_t owner = 0) {
    nlohmann::json all = settings;
    all["web_api"] = {{"test_host", "127.0.0.1:9"}};
    testing_support::WriteHostFile(file, all.dump());
    // 0644 takes write permission from group and others, whatever the umask; with that settled,
    // the owner alone decides the case.
    EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
  };
  // The four files change one thing at a time: the file's owner, the folder's owner, the bundle's
  // owner, and nothing.
  write(dir / "users.json", nlohmann::json::object(), kUser);
  write(users / "roots.json", nlohmann::json::object());
  write(dir / "users_bundle.json", {{"extra_ca_bundle", users_bundle.string()}});
  write(dir / "good.json", {{"extra_ca_bundle", ca.ca_path().string()}});
  // mkstemp writes the generated name over the six X characters, so the text must be modifiable
  // and holds the real path afterwards.
  std::string in_tmp = "/tmp/nuvarel-deployment-XXXXXX";
  const int fd = ::mkstemp(in_tmp.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  write(in_tmp, nlohmann::json::object());
  const struct {
    const char* name;
    std::string path;
    std::string says;  // empty: taken
  } cases[] = {
      {"the user's file", (dir / "users.json").string(), kUsers + "the file " + (dir / "users.json").string()},
      {"root's file in the user's folder", (users / "roots.json").string(), kUsers + "the folder " + users.string()},
      {"the user's CA bundle", (dir / "users_bundle.json").string(),
       "names the CA bundle " + users_bundle.string() + ", which cannot be used by a run as root: " + kUsers},
      {"root's file and bundle", (dir / "good.json").string(), ""},
      {"root's file in /tmp", in_tmp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = deployment::Compiled();
    std::shared_ptr<const platform::ca_bundle::Bundle> authorities;
    const std::string error = deployment::ApplyOverrideFile(c.path.c_str(), &settings, &authorities);
    if (c.says.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(settings.web_api.test_host, "127.0.0.1:9");
      continue;
    }
    // The line must open with the path and the variable's name, so that a reader knows both which
    // file is meant and where its path came from.
    EXPECT_TRUE(error.starts_with("the deployment settings file " + c.path + " (NUVAREL_DEPLOYMENT) ")) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(settings.web_api.test_host, deployment::Compiled().web_api.test_host);
    EXPECT_EQ(authorities, nullptr);
  }
  ::unlink(in_tmp.c_str());
}

TEST(DeploymentSettings, LoadErrorNamesTheUnusableFile) {
  testing_support::ScopedRoot root;
  const auto file = root.path() / "deployment.json";
  testing_support::WriteHostFile(file, "[]");
  setenv(deployment::kOverrideVariable, file.c_str(), 1);
  EXPECT_NE(deployment::LoadError().find(file.string()), std::string::npos) << deployment::LoadError();
  // The error is reported beside working settings: Get falls back to the compiled values instead
  // of failing.
  EXPECT_EQ(deployment::Get().web_api.test_host, deployment::Compiled().web_api.test_host);
  unsetenv(deployment::kOverrideVariable);
}

TEST(DeploymentSettings, NoOverrideIsNoError) {
  // Cleared first, because the environment the tests are started in may already name a file.
  unsetenv(deployment::kOverrideVariable);
  EXPECT_EQ(deployment::LoadError(), "");
}

}  // namespace
