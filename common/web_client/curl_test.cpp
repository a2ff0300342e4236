#include "common/web_client/curl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>

#include "common/report/reporter.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/process/process_stop.h"
#include "testing/own_process.h"
#include "testing/scoped_root.h"
#include "testing/silent_resolver.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using nuvarel_report::Reporter;
using testing_support::ScriptedReply;
using testing_support::WebApiServer;
using web_client::Response;
namespace wc = web_client::curl;

using testing_support::ThreadCount;

// A fresh root, a test CA that the deployment settings trust, and an HTTP and
// an HTTPS server on 127.0.0.1.
class WebClient : public ::testing::Test {
 protected:
  // The order matters: the authority's files live under the root, the settings name the
  // authority's bundle, and the HTTPS server takes its certificate from the authority. A failed
  // ASSERT here keeps the test body from running on a half-built fixture.
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    // Without this entry the test authority would be unknown to the client, and requests to https_
    // would fail with CURLE_PEER_FAILED_VERIFICATION.
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json", nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()}});
    http_ = std::make_unique<WebApiServer>();
    https_ = std::make_unique<WebApiServer>(ca_.get());
    ASSERT_TRUE(http_->Start());
    ASSERT_TRUE(https_->Start());
  }

  // Host file behind a Windows path on drive C:.
  std::filesystem::path Host(std::u16string_view win_path) { return *platform::fs::ToHostPath(win_path); }

  // Members are destroyed in reverse order, so the servers go before the authority that https_
  // points to, and the root that holds the files goes last.
  testing_support::ScopedRoot root_;
  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
  std::unique_ptr<WebApiServer> http_;
  std::unique_ptr<WebApiServer> https_;
};

TEST_F(WebClient, SuccessRulesForPostsAndDownloads) {
  struct Case {
    int status;
    std::string body;
    bool post_ok;
    bool download_ok;
  };
  // 399 and 400 stand on either side of the success limit. The empty 200 reply separates the two
  // rules: a post needs a reply body, a download does not.
  const std::vector<Case> cases = {
      {200, "{}", true, true}, {399, "x", true, true},  {400, "x", false, false},
      {200, "", false, true},  {404, "", false, false}, {500, "{\"e\":1}", false, false},
  };
  for (const auto& c : cases) {
    // Status and body size together make the path unique: the two 200 cases become "/s200_2" and
    // "/s200_0".
    const std::string path = "/s" + std::to_string(c.status) + "_" + std::to_string(c.body.size());
    https_->Script(path, ScriptedReply::Body(c.body, c.status));
    const Response post = wc::Post(https_->Url(path), nullptr, "{\"a\":1}", 0, 0, "");
    EXPECT_EQ(post.http_code, c.status) << path;
    // An HTTP error status is still a completed transfer for libcurl, so error_code stays 0 even
    // for 404 and 500.
    EXPECT_EQ(post.error_code, 0) << path;
    EXPECT_EQ(post.body, c.body) << path;
    EXPECT_EQ(post.PostSucceeded(), c.post_ok) << path;
    EXPECT_EQ(post.header.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << post.header;

    const Response download = wc::DownloadFile(https_->Url(path), u"C:\\dl.bin", 0);
    EXPECT_EQ(download.http_code, c.status) << path;
    EXPECT_TRUE(download.body.empty());
    EXPECT_EQ(download.TransferSucceeded(), c.download_ok) << path;
    // The file receives the body of an error reply too, so a caller has to check TransferSucceeded
    // before using it. All cases share one file, which also shows that each download truncates
    // what the last one left.
    EXPECT_EQ(testing_support::ReadHostFile(Host(u"C:\\dl.bin")), c.body) << path;
  }
}

TEST_F(WebClient, PostJsonSendsTheWebApiHeaders) {
  https_->Script("/v3/x", ScriptedReply::Body("{\"ok\":1}"));
  // The empty body is tried as well, since it must still be sent with a Content-Length of 0.
  for (const std::string& body : {std::string("{\"source_id\":\"abc\"}"), std::string()}) {
    const Response r = wc::PostJson(https_->Url("/v3/x"), body, 60000, 60000);
    EXPECT_TRUE(r.PostSucceeded()) << r.error_code;
    ASSERT_FALSE(https_->Requests().empty());
    const auto req = https_->Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
    // PostJson supplies this header itself; a count of 1 shows that libcurl did not add its own
    // beside it.
    EXPECT_EQ(req.HeaderCount("Content-Length"), 1u);
    // The header line "Content-Type: " without a value tells libcurl to leave out the form type it
    // would otherwise send with a post.
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    EXPECT_EQ(req.Header("Raz-Access-Businessid"), "pc_wuk");
    EXPECT_EQ(req.Header("Raz-Access-Guid"), FarselClient::FarselDeviceId());
    EXPECT_FALSE(req.signed_request);
  }
}

TEST(CurlText, HeaderListAndEchoes) {
  const auto list = wc::MakeCurlSlist({{"b-name", "2"}, {"A-Name", "1"}, {"c", ""}});
  // The map sorts by byte value, so "A-Name" comes before "b-name". Each header ends in a space
  // and the format adds another, hence the two spaces before -d.
  EXPECT_EQ(wc::FormatCurlCommand("https://h/p", list.get(), "{\"k\":1}"),
            "curl -X POST -H \"A-Name: 1\" -H \"b-name: 2\" -H \"c: \"  -d '{\"k\":1}' https://h/p");
  EXPECT_EQ(wc::MakeCurlSlist({}), nullptr);
  EXPECT_EQ(wc::FormatCurlCommand("u", nullptr, ""), "curl -X POST  -d '' u");

  Response r;
  r.body = "b\"";
  r.header = "HTTP/1.1 200 OK\r\n\r\n";
  r.http_code = 200;
  r.error_code = 7;
  EXPECT_EQ(wc::ResponseToJson(r),
            "{\"body\":\"b\\\"\",\"error_code\":7,\"header\":\"HTTP/1.1 200 OK\\r\\n\\r\\n\",\"http_code\":200}");
  // These bytes are not valid UTF-8, so the JSON library throws while dumping; ResponseToJson
  // catches that and returns an empty string.
  r.body = "\xff\xfe";
  EXPECT_EQ(wc::ResponseToJson(r), "");
}

TEST_F(WebClient, PostAndDownloadFollowRedirects) {
  http_->Script("/new", ScriptedReply::Body("final"));
  http_->Script("/old", ScriptedReply::Redirect(http_->Url("/new"), "moved"));

  const Response post = wc::Post(http_->Url("/old"), nullptr, "x", 0, 0, "");
  EXPECT_EQ(post.http_code, 200);
  EXPECT_EQ(post.body, "final");
  // The header sink appends the headers of every response on the way, so both status lines are
  // there, while the body is the final reply's only.
  EXPECT_NE(post.header.find("HTTP/1.1 302"), std::string::npos) << post.header;
  EXPECT_NE(post.header.find("HTTP/1.1 200"), std::string::npos) << post.header;

  // The post has already left its own requests in the record; the download must add exactly two,
  // "/old" and then "/new".
  const size_t before = http_->Requests().size();
  const Response download = wc::DownloadFile(http_->Url("/old"), u"C:\\r.bin", 0);
  EXPECT_EQ(download.http_code, 200);
  EXPECT_EQ(download.error_code, 0);
  // The file holds the last response's body only.
  EXPECT_EQ(testing_support::ReadHostFile(Host(u"C:\\r.bin")), "final");
  const auto requests = http_->Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests.back().path, "/new");
}

TEST_F(WebClient, OnlyHttpAndHttpsAreSpoken) {
  const std::string secret = (root_.path() / "secret.txt").string();
  testing_support::WriteHostFile(secret, "do not read");
  for (const std::string& target :
       {"file://" + secret, std::string("ftp://127.0.0.1:1/x"), std::string("gopher://127.0.0.1:1/x")}) {
    http_->Script("/jump", ScriptedReply::Redirect(target, "moved"));
    const Response redirected = wc::Post(http_->Url("/jump"), nullptr, "x", 0, 0, "");
    // The protocol is refused before any connection is tried, so nothing has to listen on port 1;
    // a client that spoke ftp or gopher would report a different error.
    EXPECT_EQ(redirected.error_code, CURLE_UNSUPPORTED_PROTOCOL) << target;
    EXPECT_EQ(redirected.body.find("do not read"), std::string::npos);
    const Response downloaded = wc::DownloadFile(http_->Url("/jump"), u"C:\\jump.bin", 0);
    EXPECT_EQ(downloaded.error_code, CURLE_UNSUPPORTED_PROTOCOL) << target;
    EXPECT_EQ(testing_support::ReadHostFile(Host(u"C:\\jump.bin")).find("do not read"), std::string::npos);

    const Response direct = wc::Post(target, nullptr, "x", 0, 0, "");
    EXPECT_EQ(direct.error_code, CURLE_UNSUPPORTED_PROTOCOL) << target;
    EXPECT_TRUE(direct.body.empty());
  }
}

TEST_F(WebClient, DownloadIntoAMissingFolderMakesNoRequest) {
  http_->Script("/f", ScriptedReply::Body("data"));
  const Response r = wc::DownloadFile(http_->Url("/f"), u"C:\\no such folder\\f.bin", 0);
  // The file is opened before anything is sent, and a failure there returns at once, ahead of the
  // monitor's report. In this case error_code holds an errno value and must not be read as a
  // libcurl code.
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(http_->Requests().empty());
  EXPECT_TRUE(Reporter::GetInstance()->EventsNamed("cgi_monitor").empty());
}

TEST_F(WebClient, MultipartUploadArrivesWhole) {
  // 300 KiB of pseudo-random bytes include zeros and line breaks, which would expose handling as
  // text. The fixed seed gives the same content on every run.
  std::string content(300 * 1024, '\0');
  std::mt19937 engine(7);
  for (auto& c : content) c = static_cast<char>(engine());
  testing_support::WriteHostFile(Host(u"C:\\") / "diag.7z", content);
  https_->Script("/upload", ScriptedReply::Body("{\"ret\":0}"));

  const Response r = wc::UploadFile(https_->Url("/upload"), u"C:\\diag.7z");
  EXPECT_TRUE(r.TransferSucceeded()) << r.error_code;
  EXPECT_EQ(r.http_code, 200);
  EXPECT_TRUE(r.body.empty());
  ASSERT_FALSE(https_->Requests().empty());
  const auto req = https_->Requests().back();
  EXPECT_EQ(req.method, "POST");
  // The real header, with its boundary, comes from libcurl; the part named "content-type:" checked
  // below is just a form field.
  EXPECT_EQ(req.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(req.parts.size(), 3u);
  std::map<std::string, testing_support::FormPart> parts;
  for (const auto& p : req.parts) parts[p.name] = p;
  EXPECT_EQ(parts["cache-control:"].content, "no-cache");
  EXPECT_EQ(parts["content-type:"].content, "multipart/form-data");
  EXPECT_EQ(parts["file"].filename, "data");
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 300 KiB strings.
  EXPECT_TRUE(parts["file"].content == content);

  // A file that is missing sends the two text parts alone.
  const Response missing = wc::UploadFile(https_->Url("/upload"), u"C:\\missing.7z");
  EXPECT_TRUE(missing.TransferSucceeded());
  EXPECT_EQ(https_->Requests().back().parts.size(), 2u);
}

// A file above the upload limit is never read whole: the upload fails
// without a request rather than sending the form without its file.
TEST_F(WebClient, UploadAboveTheLimitFailsWithoutARequest) {
  const std::filesystem::path big = Host(u"C:\\") / "big.7z";
  testing_support::WriteHostFile(big, "");
  // One byte over the limit, since a file of exactly kMaxUploadBytes is still allowed.
  std::filesystem::resize_file(big, wc::kMaxUploadBytes + 1);  // sparse
  https_->Script("/upload", ScriptedReply::Body("{\"ret\":0}"));

  const Response r = wc::UploadFile(https_->Url("/upload"), u"C:\\big.7z");
  EXPECT_EQ(r.error_code, CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_FALSE(r.TransferSucceeded());
  EXPECT_TRUE(https_->Requests().empty());
}

TEST_F(WebClient, TransportFailuresLandInErrorCode) {
  http_->Script("/slow", ScriptedReply::Delayed("late", std::chrono::milliseconds(5000)));
  http_->Script("/drop", ScriptedReply::Dropped(std::string(64 * 1024, 'z')));
  // The 200 ms total limit ends the post long before the 5 s reply; no status line has arrived by
  // then, so http_code is 0.
  const Response slow = wc::Post(http_->Url("/slow"), nullptr, "x", 0, 200, "");
  EXPECT_EQ(slow.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(slow.http_code, 0);

  const Response dropped = wc::Post(http_->Url("/drop"), nullptr, "x", 0, 0, "");
  EXPECT_EQ(dropped.error_code, CURLE_PARTIAL_FILE);
  // The status was read before the connection broke, so http_code alone looks like a success;
  // error_code has to be checked too.
  EXPECT_EQ(dropped.http_code, 200);
  EXPECT_FALSE(dropped.PostSucceeded());

  const Response download = wc::DownloadFile(http_->Url("/drop"), u"C:\\part.bin", 0);
  EXPECT_EQ(download.error_code, CURLE_PARTIAL_FILE);
  EXPECT_FALSE(download.TransferSucceeded());

  // The port is noted before the server stops; afterwards nothing listens there and the connection
  // is refused.
  const int closed_port = http_->port();
  http_->Stop();
  const Response refused = wc::Post("http://127.0.0.1:" + std::to_string(closed_port) + "/x", nullptr, "x", 0, 0, "");
  EXPECT_EQ(refused.error_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(refused.http_code, 0);
}

// A stop check ends the transfers of its own thread, posts and downloads,
// while the server still holds the reply back; other threads and transfers
// after the guard are untouched.
TEST_F(WebClient, AnAbortCheckEndsTheTransfersOfItsThread) {
  // The delay far exceeds the post's default total limit of 10 s, so without a working check the
  // post would report a time-out instead. The download is given no total limit at all.
  http_->Script("/stall", ScriptedReply::Delayed("late", std::chrono::minutes(5)));
  http_->Script("/fast", ScriptedReply::Body("ok"));
  std::atomic<bool> stopped{true};
  {
    wc::ScopedAbortCheck check([&stopped] { return stopped.load(); });
    // Another thread's transfer does not see this thread's check.
    auto other =
        std::async(std::launch::async, [this] { return wc::Post(http_->Url("/fast"), nullptr, "x", 0, 0, ""); });
    EXPECT_TRUE(other.get().PostSucceeded());
    EXPECT_EQ(wc::Post(http_->Url("/stall"), nullptr, "x", 0, 0, "").error_code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(wc::DownloadFile(http_->Url("/stall"), u"C:\\stall.bin", 0).error_code, CURLE_ABORTED_BY_CALLBACK);
    {
      // The innermost check counts; the outer one is back after it.
      wc::ScopedAbortCheck inner([] { return false; });
      // The outer check still answers true here, so this success shows that the inner one replaces
      // it rather than being combined with it.
      EXPECT_TRUE(wc::Post(http_->Url("/fast"), nullptr, "x", 0, 0, "").PostSucceeded());
    }
    // A stop that comes while the transfer waits ends it too. The requests
    // are counted before it starts: a request that arrives at once is then
    // the one waited for, not counted among those before it.
    stopped = false;
    const size_t before = http_->Requests().size();
    // The check is kept per thread, so the new thread needs a guard of its own; the one above does
    // not reach it.
    auto stalled = std::async(std::launch::async, [this, &stopped] {
      wc::ScopedAbortCheck own([&stopped] { return stopped.load(); });
      return wc::Post(http_->Url("/stall"), nullptr, "x", 0, 0, "");
    });
    // Waiting for the request to arrive makes sure the stop hits a transfer that is already
    // waiting for its reply.
    const bool arrived = http_->WaitForRequests(before + 1, std::chrono::seconds(10));
    // Stopped in any case, so that a failure does not wait for the stalled reply.
    stopped = true;
    ASSERT_TRUE(arrived);
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stalled.get().error_code, CURLE_ABORTED_BY_CALLBACK);
  }
  // stopped is still true, so this post can succeed only if the guard's destructor took the check
  // away.
  EXPECT_TRUE(wc::Post(http_->Url("/fast"), nullptr, "x", 0, 0, "").PostSucceeded()) << "no check after the guard";
}

// With a name server that never answers, a transfer waits for its host's
// address: the url's own (looked up before the transfer) or a redirect's
// (looked up by libcurl). The thread's abort check and the process-wide
// stop end that wait at once, long before the resolver's own time-outs
// (150 s); the transfer's limits are longer still.
TEST_F(WebClient, AStopEndsATransferWaitingForItsHostsAddress) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  http_->Script("/away", ScriptedReply::Redirect("http://mirror.nuvarel.corvane.com/new", "moved"));
  // Ten minutes, so that neither limit can end a case before the stop does.
  constexpr uint32_t kLong = 10 * 60 * 1000;
  const struct {
    const char* what;
    std::string url;
    bool download;
    bool process_stop;
  } cases[] = {
      {"a post, the abort check", "http://api.nuvarel.corvane.com/v1", false, false},
      {"a download, the process-wide stop", "https://dl.nuvarel.corvane.com/f.bin", true, true},
      {"a redirect's host, the abort check", http_->Url("/away"), false, false},
      {"a redirect's host, the process-wide stop", http_->Url("/away"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stop request stays set once made, so without this reset the case after a process-wide
    // stop would be aborted at once.
    platform::ResetProcessStopForTesting();
    std::atomic<bool> stop{false};
    // Read before the transfer starts, so that a query arriving at once still counts as a new one.
    const int seen = resolver->queries();
    auto done = std::async(std::launch::async, [&c, &stop] {
      // Made on the transfer's own thread. In the process-wide cases it keeps answering false, so
      // the abort can come only from the process stop.
      wc::ScopedAbortCheck check([&stop] { return stop.load(); });
      return c.download ? wc::DownloadFile(c.url, u"C:\\f.bin", kLong, kLong).error_code
                        : wc::Post(c.url, nullptr, "{}", kLong, kLong, "").error_code;
    });
    ASSERT_TRUE(resolver->WaitForQueriesAfter(seen, std::chrono::seconds(60))) << "no lookup";
    if (c.process_stop) {
      platform::RequestProcessStop();
    } else {
      stop = true;
    }
    // 20 s leaves ample room for checks made every 50 ms or about once a second, yet is well below
    // the resolver's 150 s, so a lookup that merely ran out cannot pass.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the lookup";
    EXPECT_EQ(done.get(), CURLE_ABORTED_BY_CALLBACK);
  }
  // The last case left the stop set, which would abort the transfers of later tests in this
  // process.
  platform::ResetProcessStopForTesting();
}

// Posts repeated while their host's name server never answers each give up
// at their connect limit; they share one lookup of the host instead of each
// leaving a lookup thread behind.
TEST_F(WebClient, RepeatedPostsToAHostThatNeverResolvesShareOneLookup) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  const std::string url = "http://api.nuvarel.corvane.com/v1";
  // The lookup may take the smaller of the connect and total limits, here 50 ms, and then the post
  // gives up while the lookup itself goes on.
  EXPECT_EQ(wc::Post(url, nullptr, "{}", 50, 50, "").error_code, CURLE_OPERATION_TIMEDOUT);
  ASSERT_TRUE(resolver->WaitForQuery(std::chrono::seconds(60)));
  // Taken once the query has reached the name server, so the one shared lookup is already part of
  // the baseline. A lookup thread for each post would add up to 20 to it.
  const int threads = ThreadCount();
  ASSERT_GT(threads, 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(wc::Post(url, nullptr, "{}", 50, 50, "").error_code, CURLE_OPERATION_TIMEDOUT);
  }
  EXPECT_LE(ThreadCount(), threads) << "lookups pile up";
}

TEST_F(WebClient, ProxiesFromTheEnvironmentNeverApply) {
  // The proxy variables were removed before the program's entry, so setting them now tests the
  // transfer itself. Nothing is expected to listen on port 1, so a proxy taken from here would
  // make the post fail. ALL_PROXY is not among the names RemoveProxyVariables unsets.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  http_->Script("/p", ScriptedReply::Body("direct"));
  const Response r = wc::Post(http_->Url("/p"), nullptr, "x", 0, 0, "");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "direct");
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
}

TEST_F(WebClient, CertificatesAndHostNamesAreVerified) {
  // A server whose authority nobody trusts, and a trusted authority's
  // certificate issued for another name.
  testing_support::TestCa stranger(root_.path() / "stranger");
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(ca_->Issue("other", {"DNS:other.example"}));
  WebApiServer unknown(&stranger);
  WebApiServer misnamed(ca_.get(), "other");
  ASSERT_TRUE(unknown.Start());
  ASSERT_TRUE(misnamed.Start());
  testing_support::WriteHostFile(Host(u"C:\\u.bin"), "upload");
  for (WebApiServer* server : {&unknown, &misnamed}) {
    server->Script("/x", ScriptedReply::Body("secret reply"));
    const Response post = wc::Post(server->Url("/x"), nullptr, "{\"token\":\"t\"}", 0, 0, "");
    EXPECT_EQ(post.error_code, CURLE_PEER_FAILED_VERIFICATION) << server->port();
    EXPECT_TRUE(post.body.empty());
    const Response download = wc::DownloadFile(server->Url("/x"), u"C:\\d.bin", 0);
    EXPECT_EQ(download.error_code, CURLE_PEER_FAILED_VERIFICATION);
    const Response upload = wc::UploadFile(server->Url("/x"), u"C:\\u.bin");
    EXPECT_EQ(upload.error_code, CURLE_PEER_FAILED_VERIFICATION);
    // The handshake fails before any HTTP is sent, so neither the token nor the uploaded file
    // reaches the server.
    EXPECT_TRUE(server->Requests().empty());
  }

  // The same authority's certificate for 127.0.0.1 is accepted.
  https_->Script("/x", ScriptedReply::Body("ok"));
  // The control case: it shows that the misnamed server was refused for its name and not for its
  // authority.
  EXPECT_TRUE(wc::Post(https_->Url("/x"), nullptr, "x", 0, 0, "").PostSucceeded());
}

}  // namespace
