// Redirects on both transports of the request layer, libcurl's and the
// fallback's: a transfer that begins over https is never sent on to plain
// http, at any hop; one that begins over http may be sent on to https.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/web_client/curl.h"
#include "common/web_client/winhttp.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/net/http_fallback.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::ScriptedReply;
using testing_support::WebApiServer;
using web_client::Response;

// One transport's way to fetch a url: the response and what it left as the
// body (the reply's body, or the downloaded file's bytes).
struct FetchWay {
  const char* name;
  std::function<Response(const std::string& url, std::string* body)> fetch;
  int32_t refused;  // the error of a refused redirect
};

// Runs a plain and a TLS server side by side. The TLS one gets its certificate from a CA made for
// the test, and the deployment file names that CA as an extra bundle so that the clients accept
// it.
class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json", nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()}});
    http_ = std::make_unique<WebApiServer>();
    https_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(http_->Start());
    ASSERT_TRUE(https_->Start());
  }

  // The file a download left (empty when none).
  static std::string Downloaded() {
    const auto host = platform::fs::ToHostPath(u"C:\\redirected.bin");
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it then counts as no file.
    if (!host || !std::filesystem::exists(*host, ec)) return {};
    return testing_support::ReadHostFile(*host);
  }
  // All download cases share one path. Without this removal a followed case could pass on the
  // "over tls" that an earlier case left behind, even if it wrote nothing itself.
  static void ForgetDownload() {
    const auto host = platform::fs::ToHostPath(u"C:\\redirected.bin");
    std::error_code ec;
    if (host) std::filesystem::remove(*host, ec);
  }

  // Members are destroyed in reverse order, so the servers go before the CA whose raw pointer
  // https_ was given, and the root goes last, after what was placed under it.
  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
  std::unique_ptr<WebApiServer> http_;
  std::unique_ptr<WebApiServer> https_;
};

TEST_F(Redirects, AnHttpsTransferIsNeverSentOnToHttpOnAnyTransport) {
  namespace wc = web_client::curl;
  namespace wh = web_client::winhttp;
  // libcurl reports a redirect to a scheme outside the allowed set with this code, the same one it
  // uses for a scheme it does not know.
  const auto curl_refused = static_cast<int32_t>(CURLE_UNSUPPORTED_PROTOCOL);
  const auto fallback_refused = static_cast<int32_t>(platform::http_fallback::ERROR_WINHTTP_REDIRECT_FAILED);
  const FetchWay transports[] = {
      {"libcurl post",
       [](const std::string& url, std::string* body) {
         Response r = wc::Post(url, nullptr, "x", 0, 0, "");
         *body = r.body;
         return r;
       },
       curl_refused},
      {"libcurl download",
       [](const std::string& url, std::string* body) {
         ForgetDownload();
         Response r = wc::DownloadFile(url, u"C:\\redirected.bin", 0);
         *body = Downloaded();
         return r;
       },
       curl_refused},
      {"fallback post",
       [](const std::string& url, std::string* body) {
         Response r = wh::Post(url, "x", "");
         *body = r.body;
         return r;
       },
       fallback_refused},
      {"fallback download",
       [](const std::string& url, std::string* body) {
         ForgetDownload();
         Response r = wh::Get(url, u"C:\\redirected.bin", nullptr);
         *body = Downloaded();
         return r;
       },
       fallback_refused},
  };

  // The two bodies differ so that the text alone tells which server answered the last hop.
  https_->Script("/final", ScriptedReply::Body("over tls"));
  http_->Script("/final", ScriptedReply::Body("in the clear"));
  https_->Script("/same", ScriptedReply::Redirect(https_->Url("/final"), "moved"));
  https_->Script("/down", ScriptedReply::Redirect(http_->Url("/final"), "moved"));
  // The first step stays on TLS and the second leaves it: /hop, then /down, then the plain /final.
  // A check made on the first redirect alone would miss this.
  https_->Script("/hop", ScriptedReply::Redirect(https_->Url("/down"), "moved"));
  http_->Script("/up", ScriptedReply::Redirect(https_->Url("/final"), "moved"));
  struct Case {
    const char* name;
    std::string url;
    bool followed;
  } cases[] = {
      {"https to https", https_->Url("/same"), true},
      {"https to http", https_->Url("/down"), false},
      {"https to https to http", https_->Url("/hop"), false},
      {"http to https", http_->Url("/up"), true},
  };
  for (const FetchWay& transport : transports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(transport.name) + ": " + c.name);
      // The plain server is shared by all cases, and "http to https" sends it a request for each
      // transport, so the count is compared with its value just before the fetch and not with
      // zero.
      const size_t plain_before = http_->Requests().size();
      std::string body;
      const Response r = transport.fetch(c.url, &body);
      if (c.followed) {
        EXPECT_EQ(r.error_code, 0);
        EXPECT_EQ(r.http_code, 200);
        EXPECT_EQ(body, "over tls");
      } else {
        EXPECT_EQ(r.error_code, transport.refused);
        // Which status a refusal leaves is not pinned down, only that it cannot be taken for the
        // final page's 200.
        EXPECT_NE(r.http_code, 200);
        EXPECT_NE(body, "in the clear");
        // Refused before anything went out in the clear.
        EXPECT_EQ(http_->Requests().size(), plain_before);
      }
    }
  }
}

}  // namespace
