/*
 * Runs the server on loopback and checks what libcurl receives from it, both in normal service and
 * with faults switched on. Each test starts its own server and registers its content before the
 * first request. Faults stay in force until the next SetFaults, so tests that change them build a
 * fresh Faults value each time. Stalls need a second thread: the client blocks there while the
 * test thread waits for the stall and then releases it or stops the server.
 */
#include "testing/range_server/range_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

namespace range_server {
namespace {

// code is the outcome of the transfer and status the HTTP answer. They are independent: a 503
// still leaves code at CURLE_OK, because Fetch does not ask libcurl to fail on HTTP errors.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// Serves as both header and body callback. libcurl aborts the transfer if the returned count
// differs from the bytes it passed in.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// range is in libcurl's form, such as "2-4"; libcurl adds the "bytes=" prefix, and nullptr sends
// no Range header. Failures are returned in the Reply rather than asserted, so each caller decides
// what counts as one.
Reply Fetch(const std::string& url, bool head, const char* range = nullptr, bool follow = false) {
  Reply r;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (range != nullptr) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // Turns a hang into a failed code. It is longer than the 30 seconds the stall test allows
  // WaitForStalled.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  return r;
}

// The appended line end makes the value match in full: "Content-Length: 10" is not found in
// "Content-Length: 1000". The match is case-sensitive.
bool Has(const std::string& headers, const std::string& line) {
  return headers.find(line + "\r\n") != std::string::npos;
}

TEST(RangeServerTest, HeadAnswersPerFault) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "0123456789");
  struct Case {
    const char* name;
    Faults faults;
    long status;
    const char* must_have;
    // Searched for without a line end, so "Content-Length:" rules out the header with any value;
    // nullptr skips the check.
    const char* must_not_have;
  } cases[] = {
      {"plain", Faults(), 200, "Content-Length: 10", "Accept-Ranges: none"},
      {"no HEAD",
       [] {
         Faults f;
         f.head_not_allowed = true;
         return f;
       }(),
       405, "Content-Length: 0", nullptr},
      {"no length",
       [] {
         Faults f;
         f.no_content_length = true;
         return f;
       }(),
       200, "Connection: close", "Content-Length:"},
      {"length 0",
       [] {
         Faults f;
         f.zero_content_length = true;
         return f;
       }(),
       200, "Content-Length: 0", nullptr},
      {"no ranges",
       [] {
         Faults f;
         f.no_ranges = true;
         return f;
       }(),
       200, "Accept-Ranges: none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetFaults(c.faults);
    const Reply r = Fetch(server->Url("/f"), true);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Has(r.headers, c.must_have)) << r.headers;
    if (c.must_not_have != nullptr) {
      EXPECT_EQ(r.headers.find(c.must_not_have), std::string::npos) << r.headers;
    }
  }
  // The faults of the last case are still set here.
  EXPECT_EQ(Fetch(server->Url("/none"), true).status, 404);
}

TEST(RangeServerTest, RangesAndTheirFaults) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", "0123456789");
  // Both ends are inclusive: 2-4 is three bytes of the ten.
  Reply r = Fetch(server->Url("/f"), false, "2-4");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_TRUE(Has(r.headers, "Content-Range: bytes 2-4/10"));
  r = Fetch(server->Url("/f"), false, "7-");
  EXPECT_EQ(r.body, "789");
  // The last valid offset is 9, so a range starting at 10 cannot be satisfied.
  EXPECT_EQ(Fetch(server->Url("/f"), false, "10-").status, 416);

  Faults f;
  f.ok_for_range = true;
  server->SetFaults(f);
  r = Fetch(server->Url("/f"), false, "2-4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  f = Faults();
  // The body runs three bytes past the range asked for, while Content-Range still claims 2-4.
  f.overflow_bytes = 3;
  server->SetFaults(f);
  r = Fetch(server->Url("/f"), false, "2-4");
  EXPECT_EQ(r.body, "234XXX");
  EXPECT_TRUE(Has(r.headers, "Content-Range: bytes 2-4/10"));
  f = Faults();
  f.wrong_content_range = true;
  server->SetFaults(f);
  EXPECT_TRUE(Has(Fetch(server->Url("/f"), false, "2-4").headers, "Content-Range: bytes 3-4/10"));
  f = Faults();
  f.fail_status = 503;
  // The count is used up by the first request, so the second succeeds without another SetFaults.
  f.fail_count = 1;
  server->SetFaults(f);
  EXPECT_EQ(Fetch(server->Url("/f"), false).status, 503);
  EXPECT_EQ(Fetch(server->Url("/f"), false).status, 200);

  const auto requests = server->requests();
  // Guards the indexing below. Entries are in request order, so a fetch added at the top of this
  // test would shift them.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "bytes=2-4");
  EXPECT_EQ(requests[1].range, "bytes=7-");
  EXPECT_EQ(requests.back().range, "");
  EXPECT_GE(server->connections(), 1);
}

TEST(RangeServerTest, RedirectCarriesItsOwnLength) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddFile("/f", std::string(1000, 'f'));
  server->AddRedirect("/r", "/f", 0);
  // With redirects followed, libcurl passes the headers of both answers to the callback. r.headers
  // therefore holds the 302 with length 0 and then the 200 with length 1000, while status is that
  // of the last answer.
  const Reply r = Fetch(server->Url("/r"), true, nullptr, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Has(r.headers, "HTTP/1.1 302 Found"));
  EXPECT_TRUE(Has(r.headers, "Content-Length: 0"));
  EXPECT_TRUE(Has(r.headers, "Content-Length: 1000"));
}

TEST(RangeServerTest, ResetStallAndThrottle) {
  auto server = RangeServer::Start(false);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/p", 200000, 3);
  Faults f;
  f.reset_after_bytes = 1000;
  server->SetFaults(f);
  Reply r = Fetch(server->Url("/p"), false);
  // The transfer fails, but the 1000 bytes that came before the reset are still in the body.
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.body.size(), 1000u);

  f = Faults();
  f.stall_after_bytes = 500;
  server->SetFaults(f);
  // Fetch blocks during the stall, so it needs its own thread. That thread writes r, which may be
  // read again only after join.
  std::thread client([&] { r = Fetch(server->Url("/p"), false); });
  EXPECT_TRUE(server->WaitForStalled(1, 30000));
  server->ReleaseStalls();
  client.join();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, RangeServer::PatternBytes(3, 0, 200000));

  f = Faults();
  // At 1048576 bytes a second the 100 bytes below take well under a millisecond, so this checks
  // the content under throttling, not the pace.
  f.throttle_bytes_per_second = 1 << 20;
  server->SetFaults(f);
  r = Fetch(server->Url("/p"), false, "100-199");
  EXPECT_EQ(r.body, RangeServer::PatternBytes(3, 100, 100));
}

TEST(RangeServerTest, StopEndsStalledConnections) {
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->ca_pem().empty());
  server->AddPatternFile("/p", 100000, 3);
  Faults f;
  f.stall_after_bytes = 10;
  server->SetFaults(f);
  Reply r;
  std::thread client([&] {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server->Url("/p").c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The authority is made at run time and is in no system store, so verification needs its file.
    // Fetch has no such option, hence the separate request.
    curl_easy_setopt(curl, CURLOPT_CAINFO, server->ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });
  EXPECT_TRUE(server->WaitForStalled(1, 30000));
  // Called while the stall is still held. This client sets no timeout, so join returns only if
  // Stop ends the connection.
  server->Stop();
  client.join();
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.body.size(), 10u);
}

}  // namespace
}  // namespace range_server
