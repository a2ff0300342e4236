#include "common/curl_setup/shared_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/curl_setup/system_authorities.h"
#include "testing/range_server/range_server.h"

namespace {

using platform::ca_bundle::Bundle;
using range_server::RangeServer;
using Extra = std::shared_ptr<const Bundle>;

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One GET with the shared options, redirects followed; what came as body.
// resolve: a "host:port:127.0.0.1" entry, so that a url can name the
// loopback server by another host name.
CURLcode Fetch(const std::string& url, const Extra& extra_ca, std::string* body, const std::string& proxy = "",
               const std::string& resolve = "") {
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return CURLE_FAILED_INIT;
  EXPECT_EQ(curl_setup::ApplySharedOptions(handle.get(), url, extra_ca, proxy), CURLE_OK);
  curl_slist* hosts = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hosts_owner(hosts, &curl_slist_free_all);
  if (hosts != nullptr) curl_easy_setopt(handle.get(), CURLOPT_RESOLVE, hosts);
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, body);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 20000L);
  return curl_easy_perform(handle.get());
}

class SharedOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    secret_ = std::filesystem::path(::testing::TempDir()) / ("secret_" + std::to_string(::getpid()) + ".txt");
    std::ofstream(secret_) << "local secret";
  }
  void TearDown() override { std::filesystem::remove(secret_); }

  std::filesystem::path secret_;
};

// Only http and https are spoken, for the url itself and for a redirect:
// a local file or an ftp server is never reached through a transfer.
TEST_F(SharedOptionsTest, RefusesOtherProtocolsAlsoAfterARedirect) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  const std::string file_url = "file://" + secret_.string();
  server->AddRedirect("/to-file", file_url);
  server->AddRedirect("/to-ftp", "ftp://127.0.0.1:1/x");
  server->AddFile("/plain", "plain body");
  struct Case {
    const char* name;
    std::string url;
    CURLcode code;
    std::string body;
  } cases[] = {
      {"file url", file_url, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"redirect to file", server->Url("/to-file"), CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"redirect to ftp", server->Url("/to-ftp"), CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"plain http", server->Url("/plain"), CURLE_OK, "plain body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    EXPECT_EQ(Fetch(c.url, nullptr, &body), c.code);
    EXPECT_EQ(body, c.body);
  }
}

// A transfer that begins over https follows only https redirects, at every
// hop: plain http after it is refused before a request goes out, so nobody
// on the way reads the request or changes the reply. A transfer that
// begins over http may be sent on to https (and to http).
TEST_F(SharedOptionsTest, AfterHttpsOnlyHttpsRedirectsAreFollowed) {
  auto tls = RangeServer::Start(true);
  auto plain = RangeServer::Start(false);
  ASSERT_NE(tls, nullptr);
  ASSERT_NE(plain, nullptr);
  const Extra pem = Bundle::Read(tls->ca_file());
  ASSERT_TRUE(pem->usable());
  tls->AddFile("/f", "secure body");
  plain->AddFile("/f", "plain body");
  tls->AddRedirect("/to-https", tls->Url("/f"));
  tls->AddRedirect("/to-http", plain->Url("/f"));
  tls->AddRedirect("/via-https-to-http", tls->Url("/to-http"));
  plain->AddRedirect("/to-https", tls->Url("/f"));
  plain->AddRedirect("/to-http", plain->Url("/f"));
  struct Case {
    const char* name;
    std::string url;
    CURLcode code;
    std::string body;
  } cases[] = {
      {"https to https", tls->Url("/to-https"), CURLE_OK, "secure body"},
      {"https to http", tls->Url("/to-http"), CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"https to https to http", tls->Url("/via-https-to-http"), CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"http to https", plain->Url("/to-https"), CURLE_OK, "secure body"},
      {"http to http", plain->Url("/to-http"), CURLE_OK, "plain body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = plain->requests().size();
    std::string body;
    EXPECT_EQ(Fetch(c.url, pem, &body), c.code);
    EXPECT_EQ(body, c.body);
    // A refused hop never reaches the plain server.
    if (c.code != CURLE_OK) {
      EXPECT_EQ(plain->requests().size(), before);
    }
  }
  EXPECT_STREQ(curl_setup::RedirectProtocols("HTTPS://example.com/"), "https");
  EXPECT_STREQ(curl_setup::RedirectProtocols("example.com/x"), "http,https");
  EXPECT_STREQ(curl_setup::RedirectProtocols("http://[bad"), "https");
}

// A server that sends a transfer round in a loop ends it after the cap's
// requests; a chain of exactly the cap's hops is still followed.
TEST_F(SharedOptionsTest, RedirectsAreFollowedUpToTheCap) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "body");
  server->AddRedirect("/loop", "/loop");
  for (long hop = 1; hop <= curl_setup::kMaxRedirects; ++hop) {
    server->AddRedirect("/hop" + std::to_string(hop),
                        hop == curl_setup::kMaxRedirects ? "/f" : "/hop" + std::to_string(hop + 1));
  }
  struct Case {
    const char* name;
    std::string path;
    CURLcode code;
    std::string body;
  } cases[] = {
      {"a loop", "/loop", CURLE_TOO_MANY_REDIRECTS, ""},
      {"the cap's hops", "/hop1", CURLE_OK, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server->requests().size();
    std::string body;
    EXPECT_EQ(Fetch(server->Url(c.path), nullptr, &body), c.code);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(server->requests().size() - before, static_cast<size_t>(curl_setup::kMaxRedirects + 1));
  }
}

// The url of every libcurl transfer of the product is set by
// ApplySharedOptions, with the redirect rule that goes with it: a url set
// directly afterwards would keep the rule of another url.
TEST(SharedOptionsScan, EveryTransfersUrlIsSetWithItsRedirectRule) {
  const std::filesystem::path source = NUVAREL_SOURCE_DIR;
  std::vector<std::string> found;
  for (const char* folder : {"common", "farsel_sdk", "platform", "src", "teemo", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / folder)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp")) continue;
      if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
      const std::string relative = entry.path().lexically_relative(source).string();
      if (relative == "common/curl_setup/shared_options.cpp") continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (line.find("CURLOPT_URL") != std::string::npos || line.find("CURLOPT_CURLU") != std::string::npos) {
          found.push_back(relative + ":" + std::to_string(number));
        }
      }
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The peer is verified: the test authority is trusted only when it is
// given as an extra authority; a bundle that does not parse fails.
TEST_F(SharedOptionsTest, VerifiesThePeerWithTheExtraAuthorities) {
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "over tls");
  const Extra pem = Bundle::Read(server->ca_file());
  ASSERT_TRUE(pem->usable());
  std::string body;
  EXPECT_EQ(Fetch(server->Url("/f"), pem, &body), CURLE_OK);
  EXPECT_EQ(body, "over tls");
  EXPECT_EQ(Fetch(server->Url("/f"), nullptr, &body), CURLE_PEER_FAILED_VERIFICATION);
  const Extra garbage = Bundle::Parse("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  EXPECT_NE(Fetch(server->Url("/f"), garbage, &body), CURLE_OK);
  EXPECT_EQ(body, "over tls");  // nothing more arrived
}

// Every connection of the process verifies with one store per set of extra
// authorities, built by the first connection that needs it: the system's
// authorities are not read again for each connection, and a store once
// built still refuses a peer of another authority or of another name.
TEST_F(SharedOptionsTest, OneStorePerAuthoritiesStillRefusesWrongPeers) {
  auto trusted = RangeServer::Start(true);
  auto stranger = RangeServer::Start(true);  // an authority of its own
  ASSERT_NE(trusted, nullptr);
  ASSERT_NE(stranger, nullptr);
  trusted->AddFile("/f", "trusted");
  stranger->AddFile("/f", "stranger");
  // Each fetch gets a copy of its own: the text, not its address, selects
  // the store.
  const Extra pem = Bundle::Read(trusted->ca_file());
  ASSERT_TRUE(pem->usable());
  const std::string other_name = "elsewhere.test:" + std::to_string(trusted->port()) + ":127.0.0.1";
  struct Case {
    const char* name;
    std::string url;
    std::string resolve;
    CURLcode code;
  } cases[] = {
      {"trusted peer", trusted->Url("/f"), "", CURLE_OK},
      {"peer of another authority", stranger->Url("/f"), "", CURLE_PEER_FAILED_VERIFICATION},
      {"trusted peer under another name", "https://elsewhere.test:" + std::to_string(trusted->port()) + "/f",
       other_name, CURLE_PEER_FAILED_VERIFICATION},
  };
  // http needs no store.
  auto plain = RangeServer::Start(false);
  ASSERT_NE(plain, nullptr);
  plain->AddFile("/f", "plain");
  const size_t built_before = curl_setup::VerificationStoresBuilt();
  std::string body;
  EXPECT_EQ(Fetch(plain->Url("/f"), pem, &body), CURLE_OK);
  EXPECT_EQ(curl_setup::VerificationStoresBuilt(), built_before);
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const Extra copy = Bundle::Parse(pem->text());
      body.clear();
      EXPECT_EQ(Fetch(c.url, copy, &body, "", c.resolve), c.code);
      EXPECT_EQ(body, c.code == CURLE_OK ? "trusted" : "");
    }
  }
  EXPECT_EQ(curl_setup::VerificationStoresBuilt(), built_before + 1);
  // The stranger's own authority gets a store of its own.
  const Extra stranger_pem = Bundle::Read(stranger->ca_file());
  body.clear();
  EXPECT_EQ(Fetch(stranger->Url("/f"), stranger_pem, &body), CURLE_OK);
  EXPECT_EQ(body, "stranger");
  EXPECT_EQ(Fetch(trusted->Url("/f"), stranger_pem, &body), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(curl_setup::VerificationStoresBuilt(), built_before + 2);
}

// A handle (and so its connection cache) used again with other authorities
// verifies with the new ones.
TEST_F(SharedOptionsTest, AHandleUsedAgainVerifiesWithItsNewAuthorities) {
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "again");
  const Extra pem = Bundle::Read(server->ca_file());
  ASSERT_TRUE(pem->usable());
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  ASSERT_TRUE(handle);
  std::string body;
  const auto fetch = [&](const Extra& extra_ca) {
    EXPECT_EQ(curl_setup::ApplySharedOptions(handle.get(), server->Url("/f"), extra_ca, ""), CURLE_OK);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 20000L);
    return curl_easy_perform(handle.get());
  };
  EXPECT_EQ(fetch(nullptr), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(pem), CURLE_OK);
  EXPECT_EQ(body, "again");
}

// A peer whose authority is among the extra ones is verified without
// reading the system's authority bundle (about 150 certificates to decode),
// however many connections verify it.
TEST_F(SharedOptionsTest, ExtraAuthorityPeerLeavesTheSystemBundleUnread) {
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "light");
  const Extra pem = Bundle::Read(server->ca_file());
  ASSERT_TRUE(pem->usable());
  const size_t before = curl_setup::SystemBundleLoads();
  for (int i = 0; i < 3; ++i) {
    std::string body;
    EXPECT_EQ(Fetch(server->Url("/f"), pem, &body), CURLE_OK);
    EXPECT_EQ(body, "light");
  }
  EXPECT_EQ(curl_setup::SystemBundleLoads(), before);
}

// A store prepared in the background is the one the connections use: it is
// built once, whether the first connection comes before or after it is done.
TEST_F(SharedOptionsTest, StorePreparedInTheBackgroundIsShared) {
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "prepared");
  const Extra pem = Bundle::Read(server->ca_file());
  ASSERT_TRUE(pem->usable());
  const size_t built_before = curl_setup::VerificationStoresBuilt();
  curl_setup::PrepareInBackground(pem);
  curl_setup::PrepareInBackground(pem);  // joins the first; builds nothing more
  std::string body;
  EXPECT_EQ(Fetch(server->Url("/f"), pem, &body), CURLE_OK);
  EXPECT_EQ(body, "prepared");
  // Not seen by any other test of this process.
  const Extra garbage = Bundle::Parse("-----BEGIN CERTIFICATE-----\nprepared, not base64\n-----END CERTIFICATE-----\n");
  curl_setup::PrepareInBackground(garbage);
  body.clear();
  EXPECT_NE(Fetch(server->Url("/f"), garbage, &body), CURLE_OK);
  EXPECT_EQ(body, "");
  // A bundle that cannot be used builds no store.
  EXPECT_EQ(curl_setup::VerificationStoresBuilt(), built_before + 1);
}

// An empty proxy means none at all: proxy variables of the environment,
// which libcurl would otherwise follow, are not used.
TEST_F(SharedOptionsTest, EmptyProxyIgnoresTheEnvironment) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "direct");
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  std::string body;
  EXPECT_EQ(Fetch(server->Url("/f"), nullptr, &body), CURLE_OK);
  EXPECT_EQ(body, "direct");
  // A proxy that is given is used (here it cannot be reached).
  body.clear();
  EXPECT_EQ(Fetch(server->Url("/f"), nullptr, &body, "http://127.0.0.1:1"), CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(body.empty());
}

}  // namespace
