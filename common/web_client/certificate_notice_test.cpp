// A server certificate that either transport refuses, with a deployment CA
// bundle that holds a certificate verifying no server: standard error gets
// one line naming the server, OpenSSL's reason and that certificate, once
// per process; with a bundle that uses all it holds, nothing.
#include "common/web_client/certificate_notice.h"

#include <gtest/gtest.h>

#include <string>

#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"
#include "platform/files/folder_maker.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::ReadHostFile;
using testing_support::TestCa;
using testing_support::WebApiServer;

enum class Transport { kCurl, kFallback };

struct Case {
  const char* name;
  Transport transport;
  bool served_by_expired;  // the server's authority is out of its dates; else its certificate names another host
  bool bundle_has_unused;  // an expired authority in the bundle (the server's, or an unrelated one)
  std::string reason;      // in parentheses; empty: nothing is said
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CertificateNotice : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::root::EnsureLayout()); }
  testing_support::ScopedRoot root_;
};

TEST_P(CertificateNotice, NamesTheServerTheReasonAndTheCertificatesNotUsed) {
  const Case& c = GetParam();
  const TestCa expired(root_.path() / "expired", testing_support::kExpiredDates);
  TestCa good(root_.path() / "good");
  ASSERT_TRUE(expired.ok() && good.ok());
  ASSERT_TRUE(good.Issue("other", {"DNS:other.example"}));
  // The good authority keeps the bundle usable.
  const std::string bundle = (root_.path() / "bundle.pem").string();
  testing_support::WriteHostFile(
      bundle, (c.bundle_has_unused ? ReadHostFile(expired.ca_path()) : std::string()) + ReadHostFile(good.ca_path()));
  const testing_support::ScopedDeployment deployment(root_.path() / "deployment.json",
                                                     nlohmann::json{{"extra_ca_bundle", bundle}});
  WebApiServer server(c.served_by_expired ? &expired : &good, c.served_by_expired ? "server" : "other");
  ASSERT_TRUE(server.Start());

  ::testing::internal::CaptureStderr();
  // Twice: a retry meets the same refusal.
  for (int i = 0; i < 2; ++i) {
    const web_client::Response r = c.transport == Transport::kCurl
                                       ? web_client::curl::Post(server.Url("/api"), nullptr, "x", 0, 0, "")
                                       : web_client::winhttp::Post(server.Url("/api"), "x", "");
    EXPECT_FALSE(r.PostSucceeded());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(server.Requests().empty());
  if (c.reason.empty()) {
    EXPECT_EQ(err, "");
    return;
  }
  EXPECT_EQ(err, "NuvarelInstaller: the certificate of " + server.HostPort() + " was refused (" + c.reason +
                     "); the CA bundle " + bundle +
                     " holds certificates that do not verify servers: line 1: \"CN = Nuvarel Test CA expired\" "
                     "expired at 2002-01-01 00:00:00 UTC\n");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CertificateNotice,
    ::testing::Values(Case{"CurlExpiredAuthority", Transport::kCurl, true, true, "certificate has expired"},
                      Case{"FallbackExpiredAuthority", Transport::kFallback, true, true, "certificate has expired"},
                      Case{"CurlOtherHostsName", Transport::kCurl, false, true, "it does not name the host"},
                      Case{"FallbackOtherHostsName", Transport::kFallback, false, true, "it does not name the host"},
                      Case{"CurlBundleUsesAll", Transport::kCurl, false, false, ""},
                      Case{"FallbackBundleUsesAll", Transport::kFallback, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
