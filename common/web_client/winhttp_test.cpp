#include "common/web_client/winhttp.h"

#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/report/reporter.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"
#include "platform/net/http_fallback.h"
#include "platform/net/name_lookup.h"
#include "platform/process/process_stop.h"
#include "platform/store/registry.h"
#include "testing/http_peers/forward_proxy.h"
#include "testing/http_peers/raw_http_server.h"
#include "testing/http_peers/silent_server.h"
#include "testing/http_peers/socket_util.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"
#include "testing/silent_resolver.h"
#include "testing/wait_until.h"
#include "testing/web_api_server/scoped_deployment.h"
#include "testing/web_api_server/test_ca.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using http_peers::RawHttpServer;
using http_peers::RawReply;
using testing_support::ScriptedReply;
using testing_support::WebApiServer;
using web_client::Response;
namespace fb = platform::http_fallback;
namespace wh = web_client::winhttp;
namespace reg = platform::registry;

class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(raw_.ok());
  }

  std::filesystem::path Host(std::u16string_view win_path) { return *platform::fs::ToHostPath(win_path); }

  // Names a proxy (and a bypass list) in the user's Internet Settings.
  void SetUserProxy(const std::string& proxy, const std::u16string& bypass = u"") {
    reg::Key key;
    ASSERT_EQ(
        reg::CreateKey(reg::Root::kCurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                       reg::KEY_ALL_ACCESS, &key),
        reg::ERROR_SUCCESS);
    const uint32_t on = 1;
    key.SetValue(u"ProxyEnable", reg::REG_DWORD, std::string_view(reinterpret_cast<const char*>(&on), 4));
    for (const auto& [name, value] :
         {std::pair<std::u16string, std::u16string>{u"ProxyServer", std::u16string(proxy.begin(), proxy.end())},
          {u"ProxyOverride", bypass}}) {
      std::u16string data = value + u'\0';
      key.SetValue(name, reg::REG_SZ, std::string_view(reinterpret_cast<const char*>(data.data()), data.size() * 2));
    }
  }

  // A port on 127.0.0.1 where nothing listens.
  static uint16_t ClosedPort() {
    uint16_t port = 0;
    const int fd = http_peers::ListenLoopback(&port);
    ::close(fd);
    return port;
  }

  testing_support::ScopedRoot root_;
  RawHttpServer raw_;
};

TEST_F(Fallback, DownloadsWriteTheBodyWithProgressOnlyWhenTheLengthIsKnown) {
  struct Case {
    const char* name;
    RawReply reply;
    int status;
    bool file;  // whether a file is made
    std::string body;
    bool progress;
  };
  const Case cases[] = {
      {"no length", RawReply::Make(200, "Connection: close\r\n", "abcdef"), 200, true, "abcdef", false},
      {"length", RawReply::Make(200, "Content-Length: 6\r\n", "abcdef"), 200, true, "abcdef", true},
      {"lower-case length", RawReply::Make(200, "content-length: 6\r\n", "abcdef"), 200, true, "abcdef", true},
      {"error with body", RawReply::Make(500, "Content-Length: 4\r\n", "oops"), 500, true, "oops", true},
      {"empty body", RawReply::Make(200, "Content-Length: 0\r\n", ""), 200, false, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_.Push(c.reply);
    const std::u16string path = u"C:\\get" + std::u16string(1, static_cast<char16_t>(u'0' + n++)) + u".bin";
    std::vector<double> progress;
    const Response r = wh::Get(raw_.Url("/file"), path, [&](double p) { progress.push_back(p); });
    EXPECT_EQ(r.http_code, c.status);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << r.header;
    EXPECT_EQ(platform::fs::Exists(path), c.file);
    if (c.file) {
      EXPECT_EQ(testing_support::ReadHostFile(Host(path)), c.body);
    }
    if (c.progress) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.front(), 0.0);
      EXPECT_EQ(progress.back(), 100.0);
    } else {
      EXPECT_TRUE(progress.empty());
    }
  }
  const auto events = nuvarel_report::Reporter::GetInstance()->EventsNamed("cgi_monitor");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[3].params.at("cgi_request_http_code"), "500");
}

TEST_F(Fallback, ARefusedPortGivesUpAfterThreeAttemptsWithStatus404) {
  wh::WinHttpTransfer transfer(platform::text::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(ClosedPort())),
                               nullptr);
  transfer.Send(true, u"GET");
  EXPECT_EQ(transfer.attempts(), 3);
  EXPECT_EQ(transfer.GetStatusCode(), u"404");
  EXPECT_EQ(transfer.last_error(), 0u);

  const Response r = wh::Post("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "{}", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_FALSE(r.PostSucceeded());
}

TEST_F(Fallback, RequestsRefusedBeforeAnyTraffic) {
  struct Case {
    std::u16string url;
    std::u16string method;
    uint32_t error;
  };
  const Case cases[] = {
      {u"", u"GET", wh::kErrorPathNotFound},
      {u"http://127.0.0.1:1/", u"PUT", wh::kErrorInvalidParameter},
      {u"http://127.0.0.1:1/", u"Get", wh::kErrorInvalidParameter},
      // Only http and https: another scheme is not even tried.
      {u"ftp://127.0.0.1/file", u"GET", 0},
      {u"file:///etc/passwd", u"GET", 0},
  };
  for (const auto& c : cases) {
    wh::WinHttpTransfer transfer(c.url, nullptr);
    transfer.Send(false, c.method);
    EXPECT_EQ(transfer.last_error(), c.error) << platform::text::Utf16ToUtf8(c.url);
    EXPECT_EQ(transfer.attempts(), 0);
    EXPECT_EQ(transfer.GetStatusCode(), u"404");
  }
  EXPECT_TRUE(raw_.Requests().empty());
}

TEST_F(Fallback, ADroppedFirstConnectionThenSuccessIsASuccess) {
  raw_.Push(RawReply::Close());
  raw_.Push(RawReply::Make(200, "Content-Length: 11\r\n", "{\"code\":0}\n"));
  const Response r = wh::Post(raw_.Url("/api"), "{\"a\":1}", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);  // the first attempt's error does not stay
  EXPECT_EQ(r.body, "{\"code\":0}\n");
  EXPECT_TRUE(r.PostSucceeded());
  const auto requests = raw_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // Each attempt sends the headers once, not merged into the previous ones.
    EXPECT_NE(request.find("\r\nContent-Length: 7\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nRaz-Access-Businessid: pc_wuk\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: nuvarel_install\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Raz-Access-Guid"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 7), "{\"a\":1}");
  }
}

TEST_F(Fallback, ThreeDroppedConnectionsFailWithTheLastError) {
  raw_.Push(RawReply::Close());
  const Response r = wh::Post(raw_.Url("/api"), "{}", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_CONNECTION_ERROR));
  EXPECT_EQ(raw_.Requests().size(), 3u);
}

TEST_F(Fallback, TheCharsetChoosesTheDecoding) {
  // The emulated machine's ANSI code page is GBK.
  root_.WriteMachineJson({{"ansi_code_page", 936}});
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文 in UTF-8
  const std::string gbk = "\xD6\xD0\xCE\xC4";           // 中文 in GBK
  struct Case {
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-8", utf8}, {"text/plain; charset=UTF-8", utf8},
      {"text/plain; CharSet=Utf-8", utf8}, {"text/plain", utf8},               // no charset: UTF-8
      {"text/plain; charset=gbk", gbk},    {"text/plain; charset=utf8", gbk},  // no hyphen: not UTF-8
  };
  for (const auto& c : cases) {
    raw_.Push(RawReply::Make(
        200, "Content-Type: " + c.content_type + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n",
        c.body));
    const Response r = wh::Post(raw_.Url("/t"), "x", "");
    EXPECT_EQ(r.body, utf8) << c.content_type;
  }
  // The text ends at its first zero character.
  raw_.Push(RawReply::Make(200, "Content-Length: 5\r\n", std::string("ab\0cd", 5)));
  EXPECT_EQ(wh::Post(raw_.Url("/t"), "x", "").body, "ab");
}

TEST_F(Fallback, AThreeGibibyteLengthIsReadWhole) {
  // The length is announced, a few bytes come, then the connection ends.
  raw_.Push(RawReply::Make(200, "content-length: 3221225472\r\n", "0123456789"));
  std::vector<double> progress;
  wh::WinHttpTransfer transfer(platform::text::Utf8ToUtf16(raw_.Url("/big")), [&](double p) { progress.push_back(p); });
  transfer.Send(false, u"GET");
  EXPECT_EQ(transfer.content_length(), 3221225472u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10 * 100.0 / 3221225472.0);
  // The body came short: that is an error, not a success.
  EXPECT_EQ(transfer.last_error(), fb::ERROR_WINHTTP_CONNECTION_ERROR);
  EXPECT_EQ(wh::HeaderContentLength(u"Content-Length: 99999999999999999999999\r\n"), 0u);
}

TEST_F(Fallback, ADownloadThatCannotBeWrittenFails) {
  struct Case {
    std::u16string path;
    int error;
  };
  const Case cases[] = {
      {u"C:\\missing\\folder\\file.bin", ENOENT},
      // A device is never opened as a download's target (a full disk is met
      // by the install's own end-to-end cases).
      {u"Z:\\dev\\full", ENXIO},
  };
  for (const auto& c : cases) {
    raw_.Push(RawReply::Make(200, "Content-Length: 6\r\n", "abcdef"));
    const Response r = wh::Get(raw_.Url("/file"), c.path, nullptr);
    EXPECT_EQ(r.http_code, 200) << platform::text::Utf16ToUtf8(c.path);
    EXPECT_EQ(r.error_code, c.error) << platform::text::Utf16ToUtf8(c.path);
    EXPECT_FALSE(r.TransferSucceeded());
  }
}

TEST_F(Fallback, ALargeBodyStreamsThroughSmallPieces) {
  constexpr int64_t kSize = int64_t{512} << 20;
  auto server = range_server::RangeServer::Start(false);
  ASSERT_TRUE(server);
  server->AddPatternFile("/big.bin", kSize, 7);
  wh::WinHttpTransfer transfer(platform::text::Utf8ToUtf16(server->Url("/big.bin")), nullptr);
  uint64_t received = 0;
  size_t largest_piece = 0;
  bool same = true;
  wh::WinHttpTransfer::BodySink sink;
  sink.on_start = [] { return true; };
  sink.on_data = [&](const char* data, size_t size) {
    largest_piece = std::max(largest_piece, size);
    // Spot-check the pattern at the start of every piece.
    same = same && data[0] == range_server::RangeServer::PatternByte(7, static_cast<int64_t>(received));
    received += size;
    return true;
  };
  transfer.SetBodySink(std::move(sink));
  transfer.Send(false, u"GET");
  EXPECT_EQ(transfer.GetStatusCode(), u"200");
  EXPECT_EQ(transfer.last_error(), 0u);
  EXPECT_EQ(received, static_cast<uint64_t>(kSize));
  EXPECT_EQ(transfer.content_length(), static_cast<uint64_t>(kSize));
  EXPECT_TRUE(same);
  // The body passes in pieces of a few KiB; the transport keeps none of it.
  EXPECT_LE(largest_piece, 64u << 10);
  EXPECT_TRUE(transfer.response_bytes().empty());
}

TEST_F(Fallback, ALargeDownloadLandsInItsFile) {
  constexpr int64_t kSize = int64_t{8} << 20;
  auto server = range_server::RangeServer::Start(false);
  ASSERT_TRUE(server);
  server->AddPatternFile("/big.bin", kSize, 3);
  const Response r = wh::Get(server->Url("/big.bin"), u"C:\\big.bin", nullptr);
  EXPECT_TRUE(r.TransferSucceeded());
  const std::string content = testing_support::ReadHostFile(Host(u"C:\\big.bin"));
  EXPECT_EQ(content, range_server::RangeServer::PatternBytes(3, 0, static_cast<size_t>(kSize)));
}

TEST_F(Fallback, AProxyNamedInTheUsersSettingsIsUsedWhenDirectFails) {
  // 127.0.0.2 is a loopback address where the server does not listen, so
  // only the proxy (which relays to the server) reaches it.
  raw_.Push(RawReply::Make(200, "Content-Length: 2\r\n", "ok"));
  http_peers::ForwardProxy proxy(raw_.port());
  ASSERT_TRUE(proxy.ok());
  const std::string url = "http://127.0.0.2:" + std::to_string(raw_.port()) + "/via";

  // Without proxy settings the request cannot be made.
  EXPECT_EQ(wh::Post(url, "x", "").http_code, 404);

  // Bypassed hosts still connect directly.
  SetUserProxy("127.0.0.1:" + std::to_string(proxy.port()), u"127.0.0.*");
  EXPECT_EQ(wh::Post(url, "x", "").http_code, 404);
  EXPECT_TRUE(proxy.Targets().empty());

  SetUserProxy("http=127.0.0.1:" + std::to_string(proxy.port()));
  const Response r = wh::Post(url, "x", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"POST " + url});
}

// Every request ends by its total time, whatever the server does: one that
// never answers, one whose body stops, one that sends a byte now and then.
// The time covers all attempts: a timed-out request is not tried again.
TEST_F(Fallback, EveryRequestEndsByItsTotalTime) {
  auto server = range_server::RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f.bin", 4000);
  WebApiServer api;
  ASSERT_TRUE(api.Start());
  api.Script("/silent", ScriptedReply::Delayed("late", std::chrono::seconds(120)));
  struct Case {
    const char* name;
    range_server::Faults faults;
    std::string url;
    std::u16string method;
    std::u16string status;
  };
  range_server::Faults stall;
  stall.stall_after_bytes = 100;
  range_server::Faults trickle;
  trickle.throttle_bytes_per_second = 16 << 10;  // a piece a second, 25 s for the whole file
  server->AddPatternFile("/big.bin", 400 << 10);
  const Case cases[] = {
      {"no answer", {}, api.Url("/silent"), u"POST", u"404"},
      {"body stops", stall, server->Url("/f.bin"), u"GET", u"200"},
      {"a trickle", trickle, server->Url("/big.bin"), u"GET", u"200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetFaults(c.faults);
    wh::WinHttpTransfer transfer(platform::text::Utf8ToUtf16(c.url), nullptr);
    transfer.SetControl(std::chrono::milliseconds(1500), nullptr);
    transfer.Send(false, c.method);
    EXPECT_EQ(transfer.last_error(), fb::ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(transfer.attempts(), 1);
    EXPECT_EQ(transfer.GetStatusCode(), c.status);
  }
  // Through the entry points, the limit is the caller's.
  const Response r = wh::Post(api.Url("/silent"), "{}", "", {std::chrono::milliseconds(500), nullptr});
  EXPECT_EQ(r.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(api.Requests().size(), 2u);  // one for the transfer, one for the post
}

// A download under the caller's speed floor for a whole window ends as
// timed out, without another attempt, long before its total time: a server
// that trickles a byte a second or goes silent after its headers. One at
// full speed is not touched by the floor.
TEST_F(Fallback, ADownloadUnderTheSpeedFloorEndsAfterItsWindow) {
  auto server = range_server::RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f.bin", 200 << 10);
  range_server::Faults trickle;
  trickle.throttle_bytes_per_second = 1;
  range_server::Faults silent;
  silent.stall_after_bytes = 0;
  struct Case {
    const char* name;
    range_server::Faults faults;
    int32_t error;
  } cases[] = {
      {"a byte a second", trickle, static_cast<int32_t>(fb::ERROR_WINHTTP_TIMEOUT)},
      {"silent after the headers", silent, static_cast<int32_t>(fb::ERROR_WINHTTP_TIMEOUT)},
      {"full speed", {}, 0},
  };
  const auto file = root_.drive_c() / "f.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetFaults(c.faults);
    const size_t before = server->requests().size();
    wh::Control control;
    control.floor_bytes_per_second = 1024;
    control.floor_window = std::chrono::milliseconds(500);
    const Response r = wh::Get(server->Url("/f.bin"), u"C:\\f.bin", nullptr, control);
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_EQ(server->requests().size() - before, 1u) << "no second attempt";
    if (c.error == 0) {
      EXPECT_TRUE(range_server::RangeServer::FileMatchesPattern(file, 1, 200 << 10));
    }
  }
}

// The caller's stop ends a request under way at once, also while the
// server is silent, and a request stopped before it starts sends nothing.
TEST_F(Fallback, AStopEndsTheRequest) {
  auto server = range_server::RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f.bin", 4000);
  range_server::Faults stall;
  stall.stall_after_bytes = 100;
  server->SetFaults(stall);

  std::atomic<bool> data_seen{false};
  const Response r = wh::Get(server->Url("/f.bin"), u"C:\\stopped.bin",
                             [&](double percent) {
                               if (percent > 0) data_seen = true;
                             },
                             {std::chrono::milliseconds(0), [&] { return data_seen.load(); }});
  EXPECT_TRUE(data_seen.load());
  EXPECT_EQ(r.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_OPERATION_CANCELLED));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_FALSE(r.TransferSucceeded());
  EXPECT_EQ(server->requests().size(), 1u);

  const Response before =
      wh::Get(server->Url("/f.bin"), u"C:\\never.bin", nullptr, {std::chrono::milliseconds(0), [] { return true; }});
  EXPECT_EQ(before.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_OPERATION_CANCELLED));
  EXPECT_EQ(before.http_code, 404);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Host(u"C:\\never.bin")));
}

// A stop cuts a request wherever it waits on a server that takes the
// connection and never speaks: in the TLS hand-shake (the client holds its
// own lock there) as well as for the response. The request's time-outs are
// beyond the test's patience: only the stop can end it in time.
TEST_F(Fallback, AStopCutsARequestThatHangsOnASilentServer) {
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "in the TLS hand-shake" : "waiting for the response");
    auto silent = std::make_unique<http_peers::SilentServer>();
    ASSERT_TRUE(silent->ok());
    fb::Request request;
    request.method = "POST";
    request.url = *fb::CrackUrl((secure ? "https://" : "http://") + silent->HostPort() + "/api");
    request.body = "{}";
    request.timeouts = {10 * 60 * 1000, 10 * 60 * 1000, 10 * 60 * 1000};
    std::atomic<bool> stop{false};
    request.stopped = [&stop] { return stop.load(); };
    auto done = std::async(std::launch::async, [&request] { return fb::Perform(request, {}); });
    EXPECT_TRUE(silent->WaitForAccepted(1, std::chrono::seconds(60))) << "no connection";
    stop = true;
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A request the stop did not end fails once the server goes.
    silent.reset();
    const fb::Outcome outcome = done.get();
    EXPECT_TRUE(ended) << "the stop did not end the request";
    EXPECT_EQ(outcome.error, fb::ERROR_WINHTTP_OPERATION_CANCELLED);
    EXPECT_NE(outcome.phase, fb::Phase::kDone);
  }
}

// A stop that lands after the request's own first look at it, before its
// connection exists, still ends the request: the socket made after the stop
// is cut before anything is sent over it.
TEST_F(Fallback, ASocketMadeAfterTheStopIsCut) {
  raw_.Push(RawReply::Make(200, "Content-Length: 2\r\n", "ok"));
  fb::Request request;
  request.url = *fb::CrackUrl(raw_.Url("/late"));
  // The request looks at its stop first before it begins, then when its
  // watch begins: the stop comes in between.
  std::atomic<int> asked{0};
  request.stopped = [&asked] { return ++asked > 1; };
  bool answered = false;
  fb::ReplySink sink;
  sink.on_response = [&answered](int, const std::string&) { return answered = true; };
  const fb::Outcome outcome = fb::Perform(request, sink);
  EXPECT_EQ(outcome.error, fb::ERROR_WINHTTP_OPERATION_CANCELLED);
  EXPECT_NE(outcome.phase, fb::Phase::kDone);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(raw_.Requests().empty());
}

// With a name server that never answers, a request waits for its host's
// address (the url's, or the proxy's); the caller's stop and the
// process-wide stop end that wait, long before the resolver's own
// time-outs (150 s) would.
TEST_F(Fallback, AStopEndsARequestWaitingForItsHostsAddress) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  const struct {
    const char* what;
    const char* url;
    const char* proxy;
    bool process_stop;
  } cases[] = {
      {"the url's host, the caller's stop", "http://api.nuvarel.corvane.com/v1", nullptr, false},
      {"the proxy's host, the process-wide stop", "https://127.0.0.1:9/v1", "proxy.nuvarel.corvane.com", true},
      {"the transfer, the process-wide stop", "https://api2.nuvarel.corvane.com/v1", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ResetProcessStopForTesting();
    std::atomic<bool> stop{false};
    std::future<uint32_t> done;
    if (std::string(c.what).find("transfer") != std::string::npos) {
      // Through the transfer, with its tries and proxy look-ups, and no
      // stop of its own.
      done = std::async(std::launch::async,
                        [&c] { return static_cast<uint32_t>(wh::Post(c.url, "{}", "application/json").error_code); });
    } else {
      done = std::async(std::launch::async, [&c, &stop] {
        fb::Request request;
        request.method = "POST";
        request.url = *fb::CrackUrl(c.url);
        if (c.proxy) request.proxy = fb::Endpoint{c.proxy, 3128};
        request.stopped = [&stop] { return stop.load(); };
        const fb::Outcome outcome = fb::Perform(request, {});
        EXPECT_EQ(outcome.phase, fb::Phase::kSend);
        return outcome.error;
      });
    }
    // Each case looks up a name of its own; those before it still hang.
    const size_t lookups = static_cast<size_t>(&c - cases) + 1;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return platform::name_lookup::LookupsUnderWay() >= lookups; },
                                           std::chrono::seconds(60)))
        << "no lookup";
    ASSERT_TRUE(resolver->WaitForQuery(std::chrono::seconds(60))) << "no query";
    if (c.process_stop) {
      platform::RequestProcessStop();
    } else {
      stop = true;
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the lookup";
    EXPECT_EQ(done.get(), fb::ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  platform::ResetProcessStopForTesting();
}

// A proxy auto-config script served on 127.0.0.1 is run for the url: its
// http proxies in order, DIRECT as no proxy, other kinds left out; a
// script that never returns is given up after the limit.
TEST_F(Fallback, AProxyScriptNamesTheProxies) {
  WebApiServer pac;
  ASSERT_TRUE(pac.Start());
  const auto script = [](const std::string& body) {
    return ScriptedReply::Body("function FindProxyForURL(url, host) { " + body + " }");
  };
  pac.Script("/two.pac", script(R"(return "PROXY 127.0.0.1:3128; PROXY 127.0.0.1:8080";)"));
  pac.Script("/direct.pac", script(R"(return "DIRECT";)"));
  pac.Script("/kinds.pac", script(R"(return "SOCKS 127.0.0.1:1080; PROXY 127.0.0.1:3128; DIRECT";)"));
  pac.Script("/by_host.pac", script(R"(if (host == "127.0.0.5") return "PROXY 127.0.0.1:5555"; return "DIRECT";)"));
  pac.Script("/endless.pac", script("while (true) {}"));
  const struct {
    const char* path;
    const char* url;
    bool ok;
    std::string proxy;
  } cases[] = {
      {"/two.pac", "http://127.0.0.2:9/a", true, "127.0.0.1:3128;127.0.0.1:8080"},
      {"/direct.pac", "http://127.0.0.2:9/a", true, ""},
      {"/kinds.pac", "https://127.0.0.2:9/a", true, "127.0.0.1:3128"},
      {"/by_host.pac", "http://127.0.0.5:9/a", true, "127.0.0.1:5555"},
      {"/by_host.pac", "http://127.0.0.6:9/a", true, ""},
      {"/missing.pac", "http://127.0.0.2:9/a", true, ""},  // a script that cannot be had: direct
      {"/endless.pac", "http://127.0.0.2:9/a", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.url);
    std::string proxy = "left over";
    uint32_t error = 0;
    // The script's own limit ends the endless one; the others get a wide
    // one, since a busy machine may take seconds to start the evaluator.
    const auto limit = c.ok ? std::chrono::seconds(120) : std::chrono::seconds(3);
    EXPECT_EQ(fb::GetProxyForUrl(c.url, pac.Url(c.path), &proxy, &error, limit), c.ok);
    EXPECT_EQ(proxy, c.proxy);
    if (!c.ok) {
      EXPECT_EQ(error, fb::ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    }
  }
}

// The script runs in a program of its own, so a lock another thread of
// this process holds at that moment does not stop it: here the loader's
// list of objects, held by a dl_iterate_phdr callback while the script runs
// (a forked copy of this process would wait for it for ever as soon as
// libproxy loads its JavaScript plugin).
TEST_F(Fallback, AProxyScriptRunsWhileAnotherThreadHoldsTheLoadersLock) {
  WebApiServer pac;
  ASSERT_TRUE(pac.Start());
  pac.Script("/one.pac",
             ScriptedReply::Body(R"(function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:3128"; })"));

  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
  } hold;
  std::thread holder([&hold] {
    ::dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void* data) {
          auto* h = static_cast<Hold*>(data);
          std::unique_lock lock(h->mutex);
          h->held = true;
          h->changed.notify_all();
          h->changed.wait(lock, [h] { return h->released; });
          return 1;  // one object is enough
        },
        &hold);
  });
  // Lets go of the lock and waits for the holder, however the test ends.
  struct Release {
    Hold& hold;
    std::thread& thread;
    ~Release() {
      {
        std::lock_guard lock(hold.mutex);
        hold.released = true;
      }
      hold.changed.notify_all();
      thread.join();
    }
  } release{hold, holder};
  {
    std::unique_lock lock(hold.mutex);
    ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(60), [&hold] { return hold.held; }));
  }
  for (int i = 0; i < 3; ++i) {
    std::string proxy;
    uint32_t error = 0;
    EXPECT_TRUE(
        fb::GetProxyForUrl("http://127.0.0.2:9/a", pac.Url("/one.pac"), &proxy, &error, std::chrono::seconds(60)));
    EXPECT_EQ(proxy, "127.0.0.1:3128");
  }
}

// A user whose settings hold only a proxy script: when the direct
// connection fails, the request goes through the proxy the script names.
TEST_F(Fallback, AProxyScriptInTheUsersSettingsIsUsedWhenDirectFails) {
  raw_.Push(RawReply::Make(200, "Content-Length: 2\r\n", "ok"));
  http_peers::ForwardProxy proxy(raw_.port());
  ASSERT_TRUE(proxy.ok());
  WebApiServer pac;
  ASSERT_TRUE(pac.Start());
  pac.Script("/proxy.pac", ScriptedReply::Body("function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                                               std::to_string(proxy.port()) + "\"; }"));
  reg::Key key;
  ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                           reg::KEY_ALL_ACCESS, &key),
            reg::ERROR_SUCCESS);
  std::u16string data = platform::text::Utf8ToUtf16(pac.Url("/proxy.pac")) + u'\0';
  ASSERT_EQ(key.SetValue(u"AutoConfigURL", reg::REG_SZ,
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size() * 2)),
            reg::ERROR_SUCCESS);

  // 127.0.0.2: a loopback address where the server does not listen.
  const std::string url = "http://127.0.0.2:" + std::to_string(raw_.port()) + "/via";
  const Response r = wh::Post(url, "x", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"POST " + url});
  EXPECT_EQ(pac.Requests().size(), 1u);
}

// A fresh root with a test CA and an HTTPS server; whether the deployment
// trusts the CA is up to each test.
class FallbackTls : public Fallback {
 protected:
  void SetUp() override {
    Fallback::SetUp();
    ca_ = std::make_unique<testing_support::TestCa>(root_.path() / "ca");
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->Issue("other", {"DNS:other.example"}));
    ASSERT_TRUE(ca_->Issue("second", {"IP:127.0.0.2"}));
  }
  void Trust() {
    deployment_ = std::make_unique<testing_support::ScopedDeployment>(
        root_.path() / "deployment.json", nlohmann::json{{"extra_ca_bundle", ca_->ca_path().string()}});
  }

  std::unique_ptr<testing_support::TestCa> ca_;
  std::unique_ptr<testing_support::ScopedDeployment> deployment_;
};

TEST_F(FallbackTls, AnUnknownAuthorityIsRefused) {
  WebApiServer server(ca_.get());
  ASSERT_TRUE(server.Start());
  server.Script("/api", ScriptedReply::Body("{}"));
  const Response r = wh::Post(server.Url("/api"), "x", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_SECURE_FAILURE));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FallbackTls, TrustedCertificatesPassAndHostNamesAreChecked) {
  Trust();
  WebApiServer good(ca_.get());
  WebApiServer wrong_name(ca_.get(), "other");
  ASSERT_TRUE(good.Start());
  ASSERT_TRUE(wrong_name.Start());
  good.Script("/api", ScriptedReply::Body("{\"ok\":1}"));
  wrong_name.Script("/api", ScriptedReply::Body("{}"));

  const Response ok = wh::Post(good.Url("/api"), "x", "");
  EXPECT_TRUE(ok.PostSucceeded());
  EXPECT_EQ(ok.body, "{\"ok\":1}");

  const Response refused = wh::Post(wrong_name.Url("/api"), "x", "");
  EXPECT_EQ(refused.http_code, 404);
  EXPECT_EQ(refused.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_SECURE_FAILURE));
  EXPECT_TRUE(wrong_name.Requests().empty());
}

TEST_F(FallbackTls, HttpsGoesThroughTheProxyInATunnel) {
  Trust();
  WebApiServer server(ca_.get(), "second");
  ASSERT_TRUE(server.Start());
  server.Script("/api", ScriptedReply::Body("{\"via\":\"tunnel\"}"));
  http_peers::ForwardProxy proxy(static_cast<uint16_t>(server.port()));
  ASSERT_TRUE(proxy.ok());
  SetUserProxy("127.0.0.1:" + std::to_string(proxy.port()));
  const std::string host = "127.0.0.2:" + std::to_string(server.port());
  const Response r = wh::Post("https://" + host + "/api", "x", "");
  EXPECT_EQ(r.body, "{\"via\":\"tunnel\"}");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"CONNECT " + host});
}

TEST_F(FallbackTls, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  Trust();
  raw_.Push(RawReply::Make(302, "Location: /final\r\nContent-Length: 0\r\n", ""));
  raw_.Push(RawReply::Make(200, "Content-Length: 4\r\n", "done"));
  raw_.Push(RawReply::Make(200, "Content-Length: 4\r\n", "done"));
  const Response r = wh::Get(raw_.Url("/start"), u"C:\\r.bin", nullptr);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(testing_support::ReadHostFile(Host(u"C:\\r.bin")), "done");
  const auto requests = raw_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("GET /final ", 0), 0u);

  WebApiServer https(ca_.get());
  ASSERT_TRUE(https.Start());
  https.Script("/down", ScriptedReply::Redirect(raw_.Url("/final"), ""));
  https.Script("/other", ScriptedReply::Redirect("ftp://127.0.0.1/x", ""));
  for (const char* path : {"/down", "/other"}) {
    const Response refused = wh::Post(https.Url(path), "x", "");
    EXPECT_EQ(refused.http_code, 404) << path;
    EXPECT_EQ(refused.error_code, static_cast<int32_t>(fb::ERROR_WINHTTP_REDIRECT_FAILED)) << path;
  }
  EXPECT_EQ(raw_.Requests().size(), 2u);
}

}  // namespace
