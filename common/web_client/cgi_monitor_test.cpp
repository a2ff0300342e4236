/*
 * Sends posts, a download and an upload through the curl wrappers to a scripted local server, then
 * reads back the "cgi_monitor" events the process-wide reporter recorded and checks their
 * parameters. Two further tests skip the network and hand the monitor ready-made responses, to
 * reach the body cut and the transport error directly. The request counter and the event list are
 * shared by the process, so the exact counts and totals hold only while no earlier request has
 * been counted or reported.
 */
#include "common/web_client/cgi_monitor.h"

#include <gtest/gtest.h>

#include "common/report/reporter.h"
#include "common/web_client/curl.h"
#include "platform/files/folder_maker.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using nuvarel_report::Params;
using nuvarel_report::Reporter;
using testing_support::ScriptedReply;
namespace wc = web_client::curl;

// Keeps the iteration order, so comparing the result with a key list catches a missing, an extra
// and a renamed parameter alike.
std::vector<std::string> Keys(const Params& params) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : params) keys.push_back(k);
  return keys;
}

// Both lists are in alphabetical order, the order in which the parameters are expected to iterate;
// a new key has to go in at its sorted place.
const std::vector<std::string> kSuccessKeys = {
    "cgi_request_comsume", "cgi_request_method", "cgi_request_result", "cgi_request_url", "count", "type"};
const std::vector<std::string> kFailureKeys = {"cgi_request_body",
                                               "cgi_request_comsume",
                                               "cgi_request_error_code",
                                               "cgi_request_http_code",
                                               "cgi_request_method",
                                               "cgi_request_response_body",
                                               "cgi_request_response_header",
                                               "cgi_request_result",
                                               "cgi_request_url",
                                               "count",
                                               "type"};

TEST(CgiMonitor, EveryRequestIsReportedWithItsCounter) {
  testing_support::ScopedRoot root;
  ASSERT_TRUE(platform::root::EnsureLayout());
  testing_support::WebApiServer server;
  ASSERT_TRUE(server.Start());
  // 399 is the highest status that still counts as a success.
  server.Script("/ok", ScriptedReply::Body("{\"a\":1}", 399));
  server.Script("/missing", ScriptedReply::Body("{\"err\":\"nope\"}", 404));
  server.Script("/broken", ScriptedReply::Body("", 500));
  // The explicit length keeps the zero byte inside the string; built from the literal alone it
  // would end after "7z". Four leading bytes and the seven of "payload" make the 11 reported
  // below.
  testing_support::WriteHostFile(root.drive_c() / "diag.7z", std::string("7z\0\x01payload", 11));

  // The order of these calls matters: each report takes the next counter number, so the event at
  // index 0 has count "1" and the one at index 4 has count "5".
  EXPECT_TRUE(wc::Post(server.Url("/ok"), nullptr, "{\"q\":1}", 0, 0, "").PostSucceeded());
  EXPECT_FALSE(wc::Post(server.Url("/missing"), nullptr, "{\"q\":2}", 0, 0, "").PostSucceeded());
  EXPECT_FALSE(wc::DownloadFile(server.Url("/missing"), u"C:\\d.bin", 0).TransferSucceeded());
  EXPECT_FALSE(wc::UploadFile(server.Url("/broken"), u"C:\\diag.7z").TransferSucceeded());
  // An empty 200 reply fails as a post but not for the monitor.
  server.Script("/empty", ScriptedReply::Body(""));
  EXPECT_FALSE(wc::Post(server.Url("/empty"), nullptr, "x", 0, 0, "").PostSucceeded());

  const auto events = Reporter::GetInstance()->EventsNamed("cgi_monitor");
  ASSERT_EQ(events.size(), 5u);

  const Params& ok = events[0].params;
  EXPECT_EQ(Keys(ok), kSuccessKeys);
  EXPECT_EQ(ok.at("cgi_request_url"), server.Url("/ok"));
  EXPECT_EQ(ok.at("cgi_request_method"), "Post");
  EXPECT_EQ(ok.at("cgi_request_result"), "0");
  EXPECT_EQ(ok.at("type"), "1");
  EXPECT_EQ(ok.at("count"), "1");
  EXPECT_FALSE(ok.at("cgi_request_comsume").empty());
  EXPECT_EQ(ok.at("cgi_request_comsume").find_first_not_of("0123456789"), std::string::npos);

  const Params& missing = events[1].params;
  EXPECT_EQ(Keys(missing), kFailureKeys);
  EXPECT_EQ(missing.at("count"), "2");
  EXPECT_EQ(missing.at("cgi_request_result"), "-1");
  EXPECT_EQ(missing.at("cgi_request_body"), "{\"q\":2}");
  EXPECT_EQ(missing.at("cgi_request_http_code"), "404");
  // The server did answer, so the transport error is 0 and the status alone makes this a failure.
  EXPECT_EQ(missing.at("cgi_request_error_code"), "0");
  EXPECT_EQ(missing.at("cgi_request_response_body"), "{\"err\":\"nope\"}");
  EXPECT_EQ(missing.at("cgi_request_response_header").rfind("HTTP/1.1 404", 0), 0u);

  const Params& download = events[2].params;
  EXPECT_EQ(Keys(download), kFailureKeys);
  EXPECT_EQ(download.at("count"), "3");
  EXPECT_EQ(download.at("cgi_request_method"), "Download");
  EXPECT_EQ(download.at("cgi_request_body"), "null");
  // The 404 reply had a body, but a download writes it to the file and leaves the Response's body
  // empty.
  EXPECT_EQ(download.at("cgi_request_response_body"), "");

  const Params& upload = events[3].params;
  EXPECT_EQ(upload.at("count"), "4");
  EXPECT_EQ(upload.at("cgi_request_method"), "Post");
  // The archive's bytes stay out of the event: only its size is reported.
  EXPECT_EQ(upload.at("cgi_request_body"), "(file of 11 bytes)");
  EXPECT_EQ(upload.at("cgi_request_http_code"), "500");

  // The monitor looks at status and transport error only, so the empty 200 reply carries the
  // success keys although PostSucceeded was false.
  EXPECT_EQ(Keys(events[4].params), kSuccessKeys);
  EXPECT_EQ(events[4].params.at("count"), "5");
}

// A failed post reports at most the first 4 KiB of its body and of the
// server's reply, cut between characters, and each one's size.
TEST(CgiMonitor, LongBodiesAreCutAndSized) {
  web_client::Response failed;
  failed.http_code = 500;
  const std::string exact(web_client::CgiMonitor::kMaxReportedBodyBytes, 'a');
  // "é" (2 bytes) straddles the 4 KiB mark.
  const std::string straddling = std::string(4095, 'b') + "\xC3\xA9" + std::string(100, 'c');
  // In the last case the two bytes of "é" sit at offsets 4095 and 4096. A cut after 4096 bytes
  // would split them, so only the 4095 "b" are kept, while the size named is that of the whole
  // body: 4095 + 2 + 100 = 4197.
  struct Case {
    const char* name;
    std::string body, reported;
  } cases[] = {
      {"short", "{\"q\":1}", "{\"q\":1}"},
      {"exactly 4 KiB", exact, exact},
      {"one byte more", exact + "z", exact + "...(4097 bytes)"},
      {"character on the mark", straddling, std::string(4095, 'b') + "...(4197 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new monitor for each case, because MakeFailureParams moves the body out of it.
    web_client::CgiMonitor monitor("http://127.0.0.1:1/x", c.body);
    EXPECT_EQ(monitor.MakeFailureParams(failed).at("cgi_request_body"), c.reported);
    web_client::Response reply = failed;
    reply.body = c.body;
    // The same text now comes back as the server's reply, which has to be cut by the same rule as
    // the request's body.
    EXPECT_EQ(web_client::CgiMonitor("http://127.0.0.1:1/x").MakeFailureParams(reply).at("cgi_request_response_body"),
              c.reported);
    EXPECT_EQ(web_client::CgiMonitor::ReportedBody(c.body), c.reported);
  }
}

TEST(CgiMonitor, TransportErrorIsAFailure) {
  web_client::Response response;
  // Status 0 is not above 399, so only the error code can turn this report into a failure.
  response.http_code = 0;
  response.error_code = 7;
  web_client::CgiMonitor monitor("http://127.0.0.1:1/x", "body");
  monitor.Report(response);
  const auto events = Reporter::GetInstance()->EventsNamed("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_error_code"), "7");
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "0");
  EXPECT_EQ(events[0].params.at("cgi_request_body"), "body");
}

}  // namespace
