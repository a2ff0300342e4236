#include "teemo/teemo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/curl_setup/shared_options.h"
#include "platform/files/fs.h"
#include "teemo/streaming_md5.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"
#include "testing/silent_resolver.h"

namespace teemo {
namespace {

using range_server::Faults;
using range_server::RangeServer;
using testing_support::ScopedRoot;

constexpr char kFileTarget[] = "C:\\dl\\file.bin";
constexpr auto kRunDeadline = std::chrono::seconds(90);

Result Get(const std::shared_future<Result>& future) {
  if (future.wait_for(kRunDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "no result";
    return UNKNOWN_ERROR;
  }
  return future.get();
}

class TeemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    server_->AddPatternFile("/f", 200000);
  }
  ScopedRoot root_;
  std::unique_ptr<RangeServer> server_;
  Teemo teemo_;
};

// Early errors come through the callback, on another thread, before the
// future is ready, and touch nothing.
TEST_F(TeemoTest, EarlyErrors) {
  struct Case {
    const char* name;
    std::string url, target;
    Result result;
  } cases[] = {
      {"empty URL, bad path too", "", "C:\\dl\\", INVALID_URL},
      {"local file URL", "file:///etc/hostname", kFileTarget, INVALID_URL},
      {"ftp URL, scheme in capitals", " FTP://127.0.0.1:1/f", kFileTarget, INVALID_URL},
      {"path ending in a separator", "http://127.0.0.1:1/f", "C:\\dl\\", INVALID_TARGET_FILE_PATH},
      {"question mark in the name", "http://127.0.0.1:1/f", "C:\\dl\\a?b", INVALID_TARGET_FILE_PATH},
      {"colon in the name", "http://127.0.0.1:1/f", "C:\\dl\\a:b", INVALID_TARGET_FILE_PATH},
      // Would be downloaded whole and then fail to take the folder's place.
      {"an existing folder", "http://127.0.0.1:1/f", "C:\\folder", INVALID_TARGET_FILE_PATH},
  };
  std::filesystem::create_directories(root_.drive_c() / "folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> called{false};
    std::atomic<bool> other_thread{false};
    const auto caller = std::this_thread::get_id();
    auto future = teemo_.start(
        c.url, c.target,
        [&](Result r) {
          EXPECT_EQ(r, c.result);
          other_thread = std::this_thread::get_id() != caller;
          called = true;
        },
        nullptr, nullptr);
    EXPECT_EQ(Get(future), c.result);
    EXPECT_TRUE(called);
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  }
  EXPECT_TRUE(teemo_.options().url.empty());
  EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl"));
  EXPECT_TRUE(std::filesystem::is_empty(root_.drive_c() / "folder"));
}

// Only http and https are fetched: a redirect to a local file or an ftp
// server ends the run as an invalid address and writes nothing, while
// https with the test authority still works.
TEST_F(TeemoTest, RedirectsLeaveHttpOnlyForHttps) {
  server_->AddRedirect("/to-file", "file:///etc/hostname");
  server_->AddRedirect("/to-ftp", "ftp://127.0.0.1:1/f");
  for (const char* path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    for (const bool head : {true, false}) {
      teemo_.options().use_head_method = head;
      EXPECT_EQ(Get(teemo_.start(server_->Url(path), kFileTarget, nullptr, nullptr, nullptr)), INVALID_URL);
      EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl"));
    }
  }
  auto tls = RangeServer::Start(true);
  ASSERT_NE(tls, nullptr);
  tls->AddPatternFile("/f", 300000);
  teemo_.options().ca_bundle_path = base::WideToUtf8(platform::fs::ToWindowsPath(tls->ca_file()));
  teemo_.setThreadNum(3);
  EXPECT_EQ(Get(teemo_.start(tls->Url("/f"), kFileTarget, nullptr, nullptr, nullptr)), SUCCESSED);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(root_.drive_c() / "dl/file.bin", 1, 300000));
}

// A download that begins over https follows only https redirects, for the
// file's information and for every slice: one sent on to plain http ends as
// an invalid address, without a request in the clear and without a file. A
// download that begins over http may be sent on to https.
TEST_F(TeemoTest, AnHttpsDownloadIsNeverSentOnToHttp) {
  auto tls = RangeServer::Start(true);
  ASSERT_NE(tls, nullptr);
  tls->AddPatternFile("/f", 300000);
  tls->AddRedirect("/same", tls->Url("/f"));
  tls->AddRedirect("/down", server_->Url("/f"));
  server_->AddRedirect("/up", tls->Url("/f"));
  teemo_.options().ca_bundle_path = base::WideToUtf8(platform::fs::ToWindowsPath(tls->ca_file()));
  teemo_.setThreadNum(3);
  struct Case {
    const char* name;
    std::string url;
    Result result;
  } cases[] = {
      {"https to https", tls->Url("/same"), SUCCESSED},
      {"https to http", tls->Url("/down"), INVALID_URL},
      {"http to https", server_->Url("/up"), SUCCESSED},
  };
  std::vector<Fault> faults;
  teemo_.options().fault_functor = [&faults](const Fault& fault) { faults.push_back(fault); };
  for (const Case& c : cases) {
    for (const bool head : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (head ? ", HEAD first" : ", GET first"));
      std::filesystem::remove_all(root_.drive_c() / "dl");
      faults.clear();
      const auto plain_before = server_->requests();
      teemo_.options().use_head_method = head;
      EXPECT_EQ(Get(teemo_.start(c.url, kFileTarget, nullptr, nullptr, nullptr)), c.result);
      if (c.result == SUCCESSED) {
        EXPECT_TRUE(RangeServer::FileMatchesPattern(root_.drive_c() / "dl/file.bin", 1, 300000));
        EXPECT_TRUE(faults.empty());
      } else {
        EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl"));
        EXPECT_EQ(server_->requests().size(), plain_before.size());
        // Told once, with where it led.
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].kind, Fault::kRefusedRedirect);
        EXPECT_NE(faults[0].text.find(c.url + " was redirected to " + server_->Url("/f")), std::string::npos)
            << faults[0].text;
      }
    }
  }
}

// A server that sends a transfer round in a loop: each request for the
// file's information ends after the redirect cap's requests, and the run
// ends as failed.
TEST_F(TeemoTest, ARedirectLoopEndsEachTryAtTheCap) {
  server_->AddRedirect("/loop", "/loop");
  for (const bool head : {true, false}) {
    SCOPED_TRACE(head ? "HEAD first" : "GET first");
    teemo_.options().use_head_method = head;
    const size_t before = server_->requests().size();
    EXPECT_EQ(Get(teemo_.start(server_->Url("/loop"), kFileTarget, nullptr, nullptr, nullptr)), FETCH_FILE_INFO_FAILED);
    const size_t tries = 1 + static_cast<size_t>(teemo_.options().fetch_file_info_retry);
    EXPECT_EQ(server_->requests().size() - before, tries * (curl_setup::kMaxRedirects + 1));
  }
}

// A server that trickles (a byte a second) or goes silent after its
// headers keeps every transfer under the floor: each is given up after its
// window as a failed transfer, started again while it has tries left, and
// the run ends as failed, told once with the transfer it gave up. A server
// at full speed never meets the floor.
TEST_F(TeemoTest, TransfersUnderTheSpeedFloorFailAfterTheirWindow) {
  Faults trickle;
  trickle.throttle_bytes_per_second = 1;
  Faults silent;
  silent.stall_after_bytes = 0;
  struct Case {
    const char* name;
    Faults faults;
    Result result;
  } cases[] = {
      {"a byte a second", trickle, SLICE_DOWNLOAD_FAILED},
      {"silent after the headers", silent, SLICE_DOWNLOAD_FAILED},
      {"full speed", {}, SUCCESSED},
  };
  teemo_.options().min_speed = 1024;
  teemo_.options().min_speed_window_ms = 300;
  std::vector<Fault> faults;
  teemo_.options().fault_functor = [&faults](const Fault& fault) { faults.push_back(fault); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.drive_c() / "dl");
    faults.clear();
    server_->SetFaults(c.faults);
    const size_t before = server_->requests().size();
    EXPECT_EQ(Get(teemo_.start(server_->Url("/f"), kFileTarget, nullptr, nullptr, nullptr)), c.result);
    if (c.result == SUCCESSED) {
      EXPECT_TRUE(faults.empty());
      continue;
    }
    // The file's information, then each try of the one slice.
    EXPECT_EQ(server_->requests().size() - before, 1 + static_cast<size_t>(teemo_.options().slice_max_failed_times));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, Fault::kUnderSpeedFloor);
    EXPECT_NE(faults[0].text.find(server_->Url("/f") + " (bytes 0 to "), std::string::npos) << faults[0].text;
  }
  server_->SetFaults({});
}

TEST_F(TeemoTest, ControlsWithoutARunDoNothing) {
  teemo_.stop();
  teemo_.pause();
  teemo_.resume();
  teemo_.wait();
  EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  EXPECT_EQ(teemo_.setThreadNum(150), INVALID_THREAD_NUM);
  EXPECT_EQ(teemo_.options().thread_num, 1);
  EXPECT_EQ(teemo_.setThreadNum(8), SUCCESSED);
  EXPECT_EQ(teemo_.options().thread_num, 8);
}

// While a run goes on, a second start and a thread count are refused and
// the run goes on untouched.
TEST_F(TeemoTest, BusyRunRefusesStartAndThreadCount) {
  Faults faults;
  faults.stall_after_bytes = 1000;
  server_->SetFaults(faults);
  auto first = teemo_.start(server_->Url("/f"), kFileTarget, nullptr, nullptr, nullptr);
  ASSERT_TRUE(server_->WaitForStalled(1, 60000));
  EXPECT_EQ(teemo_.state(), DownloadState::Downloading);
  EXPECT_EQ(Get(teemo_.start(server_->Url("/f"), "C:\\dl\\other.bin", nullptr, nullptr, nullptr)), ALREADY_DOWNLOADING);
  EXPECT_EQ(teemo_.setThreadNum(8), ALREADY_DOWNLOADING);
  teemo_.pause();
  EXPECT_EQ(Get(teemo_.start(server_->Url("/f"), "C:\\dl\\other.bin", nullptr, nullptr, nullptr)), ALREADY_DOWNLOADING);
  teemo_.resume();
  server_->ReleaseStalls();
  EXPECT_EQ(Get(first), SUCCESSED);
  teemo_.wait();
  EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  EXPECT_TRUE(std::filesystem::exists(root_.drive_c() / "dl/file.bin"));
  EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl/other.bin"));
  // Ended by itself: the next start is accepted.
  EXPECT_EQ(Get(teemo_.start(server_->Url("/f"), "C:\\dl\\other.bin", nullptr, nullptr, nullptr)), SUCCESSED);
}

// A stop that comes right after start is never lost, and a start after a
// stop waits for the stopped run and then goes ahead.
TEST_F(TeemoTest, StopRightAfterStartAndStartAfterStop) {
  Faults faults;
  faults.stall_after_bytes = 1000;
  server_->SetFaults(faults);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Result seen = UNKNOWN_ERROR;
    auto future = teemo_.start(
        server_->Url("/f"), kFileTarget, [&](Result r) { seen = r; }, nullptr, nullptr);
    teemo_.stop();
    EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
    EXPECT_EQ(Get(future), CANCELED);
    EXPECT_EQ(seen, CANCELED);
  }
  server_->SetFaults(Faults());
  server_->ReleaseStalls();
  auto stalled = teemo_.start(server_->Url("/f"), kFileTarget, nullptr, nullptr, nullptr);
  teemo_.stop();
  auto next = teemo_.start(server_->Url("/f"), kFileTarget, nullptr, nullptr, nullptr);
  EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(Get(stalled), CANCELED);
  EXPECT_EQ(Get(next), SUCCESSED);
  EXPECT_TRUE(std::filesystem::exists(root_.drive_c() / "dl/file.bin"));
}

// With a name server that never answers, a run waits for its host's
// address: the url's own host (looked up before the transfer) or that of a
// redirect (looked up by libcurl). A stop ends the run at once either way;
// the connect limit is long, so only the stop can end it in time.
TEST_F(TeemoTest, AStopEndsARunWaitingForAHostsAddress) {
  std::string why;
  const auto resolver = testing_support::SilentResolver::Start(root_.path() / "dns", &why);
  if (!resolver) GTEST_SKIP() << "needs a name server of its own (root): " << why;
  server_->AddRedirect("/away", "http://mirror.nuvarel.corvane.com/f");
  teemo_.options().network_conn_timeout = 10 * 60 * 1000;
  teemo_.options().fetch_file_info_timeout = 10 * 60 * 1000;
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"the url's host", "http://dl.nuvarel.corvane.com/f"},
      {"a redirect's host", server_->Url("/away")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int seen = resolver->queries();
    auto future = teemo_.start(c.url, kFileTarget, nullptr, nullptr, nullptr);
    ASSERT_TRUE(resolver->WaitForQueriesAfter(seen, std::chrono::seconds(60))) << "no lookup";
    teemo_.stop();
    // The resolver's time-outs are 150 s: an end within 20 s is the stop's.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop waited";
    EXPECT_EQ(future.get(), CANCELED);
  }
}

// Nobody is left to resume a paused run once its facade goes: destroying
// the facade ends such a run instead of waiting for it forever.
TEST_F(TeemoTest, DestroyingTheFacadeEndsAPausedRun) {
  Faults faults;
  faults.stall_after_bytes = 1000;
  server_->SetFaults(faults);
  auto owned = std::make_unique<Teemo>();
  auto future = owned->start(server_->Url("/f"), kFileTarget, nullptr, nullptr, nullptr);
  ASSERT_TRUE(server_->WaitForStalled(1, 60000));
  owned->pause();
  ASSERT_EQ(owned->state(), DownloadState::Paused);
  auto destroyed = std::make_shared<std::promise<void>>();
  std::thread destroyer([&owned, destroyed] {
    owned.reset();
    destroyed->set_value();
  });
  if (destroyed->get_future().wait_for(kRunDeadline) != std::future_status::ready) {
    destroyer.detach();
    FAIL() << "the facade's destructor did not return";
  }
  destroyer.join();
  EXPECT_EQ(Get(future), CANCELED);
  EXPECT_TRUE(std::filesystem::exists(root_.drive_c() / "dl/file.bin.teemo"));
}

// The install job pauses and resumes a slow transfer from its own thread
// while the run may be ending. However the two meet, a run that has ended
// leaves the facade Stopped, so the next start is accepted.
TEST_F(TeemoTest, PauseAndResumeMeetingTheEndOfARunLeaveItStopped) {
  server_->AddPatternFile("/small", 2000);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    auto future = teemo_.start(server_->Url("/small"), kFileTarget, nullptr, nullptr, nullptr);
    std::atomic<bool> ended{false};
    std::thread controller([&] {
      while (!ended.load()) {
        teemo_.pause();
        teemo_.resume();
      }
    });
    const Result result = Get(future);
    ended = true;
    controller.join();
    ASSERT_EQ(result, SUCCESSED);
    ASSERT_EQ(teemo_.state(), DownloadState::Stopped);
  }
}

// Pause and resume from other threads racing the end of runs (stopped or
// finished) never leave an ended run looking Paused or Downloading: the
// state is Stopped once the result is there, and the next start is taken.
TEST_F(TeemoTest, ControlsRacingTheEndOfARunLeaveItStopped) {
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    std::atomic<bool> done{false};
    auto hammer = [&](bool pause_first) {
      while (!done.load()) {
        if (pause_first) {
          teemo_.pause();
          teemo_.resume();
        } else {
          teemo_.resume();
          teemo_.pause();
        }
      }
    };
    auto future = teemo_.start(server_->Url("/f"), kFileTarget, nullptr, nullptr, nullptr);
    std::thread a(hammer, true);
    std::thread b(hammer, false);
    if (i % 2 == 0) teemo_.stop();
    const Result result = Get(future);
    teemo_.wait();
    done = true;
    a.join();
    b.join();
    EXPECT_TRUE(result == SUCCESSED || result == CANCELED) << GetResultString(result);
    EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  }
  EXPECT_EQ(Get(teemo_.start(server_->Url("/f"), "C:\\dl\\other.bin", nullptr, nullptr, nullptr)), SUCCESSED);
}

// With an MD5 callback the run hands over the digest of the finished file,
// computed while it downloaded, before its result, with the descriptor it
// was read from, which is the finished file's; also when slices are planned
// afresh halfway (a server that answers ranges with 200).
TEST_F(TeemoTest, HandsOverTheMd5OfTheFinishedFile) {
  struct Case {
    const char* name;
    int64_t size;
    bool ok_for_range;
  } cases[] = {
      {"one slice", 200000, false},
      {"two slices on four connections", 16 << 20, false},
      {"ranges answered with 200, planned again", 16 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in memory: served without a per-byte copy.
    const std::string bytes = RangeServer::PatternBytes(7, 0, static_cast<size_t>(c.size));
    server_->AddFile("/big", bytes);
    Faults faults;
    faults.ok_for_range = c.ok_for_range;
    server_->SetFaults(faults);
    std::mutex mutex;
    std::vector<std::string> seen;
    struct stat hashed {};
    teemo_.options().md5_functor = [&](std::shared_ptr<Md5InProgress> md5) {
      const std::string digest = md5->wait();
      const int fd = md5->takeDescriptor();
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(digest);
      EXPECT_EQ(::fstat(fd, &hashed), 0);
      ::close(fd);
    };
    teemo_.setThreadNum(4);
    auto future = teemo_.start(
        server_->Url("/big"), kFileTarget,
        [&](Result r) {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(GetResultString(r));
        },
        nullptr, nullptr);
    ASSERT_EQ(Get(future), SUCCESSED);
    std::string want = base::Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size()));
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], want);
    EXPECT_EQ(seen[1], GetResultString(SUCCESSED));
    EXPECT_TRUE(RangeServer::FileMatchesPattern(root_.drive_c() / "dl/file.bin", 7, c.size));
    struct stat finished {};
    ASSERT_EQ(::stat((root_.drive_c() / "dl/file.bin").c_str(), &finished), 0);
    EXPECT_EQ(hashed.st_ino, finished.st_ino);
    EXPECT_EQ(hashed.st_dev, finished.st_dev);
    EXPECT_EQ(hashed.st_size, c.size);
  }
}

}  // namespace
}  // namespace teemo
