// The deployment's CA bundle is judged by the start-up check as every
// transport then uses it: a bundle the check accepts verifies the local
// TLS peer through libcurl, the fallback stack and the downloader alike, and
// one it refuses verifies it through none of them.
#include "platform/net/ca_bundle.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "common/base/encoding.h"
#include "common/curl_setup/shared_options.h"
#include "common/deployment/deployment_settings.h"
#include "platform/files/fs.h"
#include "platform/net/http_fallback.h"
#include "teemo/teemo.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/test_ca.h"

namespace {

using platform::ca_bundle::Bundle;
using range_server::RangeServer;
using testing_support::AsTrustedCertificates;

constexpr char kBody[] = "over tls";

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One GET through libcurl with the product's shared options.
bool FetchWithCurl(const std::string& url, const std::shared_ptr<const Bundle>& bundle) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle || curl_setup::ApplySharedOptions(handle.get(), url, bundle, "") != CURLE_OK) return false;
  std::string body;
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 60000L);
  return curl_easy_perform(handle.get()) == CURLE_OK && body == kBody;
}

// One GET through the fallback stack.
bool FetchWithFallback(const std::string& url, const std::shared_ptr<const Bundle>& bundle) {
  namespace fb = platform::http_fallback;
  fb::Request request;
  request.url = *fb::CrackUrl(url);
  request.extra_authorities = bundle;
  request.deadline = fb::Request::Clock::now() + std::chrono::seconds(60);
  std::string body;
  fb::ReplySink sink;
  sink.on_response = [](int, const std::string&) { return true; };
  sink.on_data = [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  };
  const fb::Outcome outcome = fb::Perform(request, sink);
  return outcome.phase == fb::Phase::kDone && body == kBody;
}

// One download through the downloader, which reads the bundle at its path.
bool FetchWithDownloader(const std::string& url, const std::filesystem::path& bundle) {
  teemo::Teemo downloader;
  downloader.options().ca_bundle_path = base::WideToUtf8(platform::fs::ToWindowsPath(bundle));
  const std::string target = "C:\\dl\\file.bin";
  const auto result = downloader.start(url, target, nullptr, nullptr, nullptr);
  if (result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the download did not end";
    return false;
  }
  if (result.get() != teemo::SUCCESSED) return false;
  std::string got;
  return platform::fs::ReadFile(base::Utf8ToWide(target), &got) && got == kBody;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// pem with a NUL byte and a few more after its first line of text.
std::string WithNulInALine(std::string pem) {
  const size_t second_line = pem.find('\n') + 1;
  pem.insert(pem.find('\n', second_line), std::string("\0junk", 5));
  return pem;
}

class CaBundleTransportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  testing_support::ScopedRoot root_;
};

// Bundles of the peer's authority (good) with blocks TLS does not use for
// servers, or with a damaged last block, against the start-up check and a
// real request through each transport: the check refuses exactly the
// bundles no transport can verify the peer with, and names each block that
// is not used.
TEST_F(CaBundleTransportsTest, CheckAndEveryTransportAgree) {
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", kBody);
  const std::string good = server->ca_pem();
  const testing_support::TestCa other_ca(root_.path() / "other_ca");
  ASSERT_TRUE(other_ca.ok());
  const std::string other = ReadText(other_ca.ca_path());
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  struct Case {
    const char* name;
    std::string text;
    bool usable;
    size_t unused;  // blocks named as not used for servers
  } cases[] = {
      {"good", good, true, 0},
      {"good + client-only unrelated", good + AsTrustedCertificates(other, {"clientAuth"}), true, 1},
      {"good + server-rejected unrelated", good + AsTrustedCertificates(other, {}, {"serverAuth"}), true, 1},
      {"good + client-only copy of itself", good + AsTrustedCertificates(good, {"clientAuth"}), true, 1},
      {"server-rejected unrelated + good", AsTrustedCertificates(other, {}, {"serverAuth"}) + good, true, 1},
      {"only client-only", AsTrustedCertificates(good, {"clientAuth"}), false, 1},
      // The store keeps the first of two equal certificates.
      {"client-only copy before the good one", AsTrustedCertificates(good, {"clientAuth"}) + good, false, 2},
      {"good + a BEGIN line", good + begin, false, 0},
      {"good + a BEGIN line and a NUL", good + begin + std::string(1, '\0'), false, 0},
      {"good + a BEGIN line, a NUL and one more byte", good + begin + std::string(1, '\0') + "A", false, 0},
      {"good + a BEGIN line and its newline", good + begin + "\n", false, 0},
      {"good + a certificate with a NUL byte in a line", good + WithNulInALine(other), false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path bundle_path = root_.path() / ("bundle" + std::to_string(n) + ".pem");
    const std::filesystem::path settings = root_.path() / ("deployment" + std::to_string(n) + ".json");
    ++n;
    testing_support::WriteHostFile(bundle_path, c.text);
    testing_support::WriteHostFile(settings, "{\"extra_ca_bundle\": \"" + bundle_path.string() + "\"}");

    // The start-up check.
    deployment::Settings applied = deployment::Compiled();
    std::shared_ptr<const Bundle> bundle;
    const std::string error = deployment::ApplyOverrideFile(settings.c_str(), &applied, &bundle);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(error.empty(), c.usable) << error;
    if (!c.usable) {
      EXPECT_NE(error.find(bundle_path.string()), std::string::npos) << error;
    }
    EXPECT_EQ(bundle->unused().size(), c.unused);

    // Every transport, with the bundle as the check read it (the downloader
    // reads it at its path).
    EXPECT_EQ(FetchWithCurl(server->Url("/f"), bundle), c.usable);
    EXPECT_EQ(FetchWithFallback(server->Url("/f"), bundle), c.usable);
    EXPECT_EQ(FetchWithDownloader(server->Url("/f"), bundle_path), c.usable);
    platform::fs::Remove(u"C:\\dl\\file.bin");
  }
}

}  // namespace
