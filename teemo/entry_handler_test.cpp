#include "teemo/entry_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "teemo/slice.h"
#include "teemo/slice_manager.h"
#include "teemo/teemo.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"

namespace teemo {
namespace {

using range_server::Faults;
using range_server::RangeServer;
using testing_support::ScopedRoot;

constexpr char kTarget[] = "C:\\dl\\file.bin";
constexpr uint32_t kSeed = 11;
constexpr int64_t kMiB = 1 << 20;
constexpr auto kDeadline = std::chrono::seconds(90);

bool SameAsPattern(const std::filesystem::path& path, int64_t size) {
  return RangeServer::FileMatchesPattern(path, kSeed, size);
}

nlohmann::json ReadIndex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < kIndexMagicSize) return nullptr;
  return nlohmann::json::parse(text.substr(kIndexMagicSize), nullptr, false);
}

std::vector<std::string> GetRanges(const RangeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    if (r.method == "GET") out.push_back(r.range);
  }
  return out;
}

int CountMethod(const RangeServer& server, const std::string& method) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.method == method;
  return n;
}

// Progress as the callbacks see it, with waits on it.
struct Watch {
  std::mutex mutex;
  std::condition_variable cond;
  int64_t done = -1;
  int reports = 0;
  int zero_speeds = 0;
  bool ended = false;
  bool report_after_end = false;

  ProgressFunctor progress() {
    return [this](int64_t, int64_t d) {
      std::lock_guard<std::mutex> lock(mutex);
      if (ended) report_after_end = true;
      done = d;
      ++reports;
      cond.notify_all();
    };
  }
  RealtimeSpeedFunctor speed() {
    return [this](int64_t s) {
      std::lock_guard<std::mutex> lock(mutex);
      if (ended) report_after_end = true;
      if (s == 0) ++zero_speeds;
      cond.notify_all();
    };
  }
  ResultFunctor result() {
    return [this](Result) {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    };
  }
  bool WaitFor(std::function<bool()> pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, kDeadline, pred);
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
  }
  std::filesystem::path Host(const char* suffix = "") const {
    return root_.drive_c() / (std::string("dl/file.bin") + suffix);
  }
  std::shared_future<Result> Start(const std::string& path, int threads, Watch* watch = nullptr) {
    teemo_.setThreadNum(threads);
    if (watch == nullptr) return teemo_.start(server_->Url(path), kTarget, nullptr, nullptr, nullptr);
    return teemo_.start(server_->Url(path), kTarget, watch->result(), watch->progress(), watch->speed());
  }
  Result Finish(const std::shared_future<Result>& future) {
    if (future.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      teemo_.stop();
      return UNKNOWN_ERROR;
    }
    return future.get();
  }
  Result Run(const std::string& path, int threads = 4) { return Finish(Start(path, threads)); }

  ScopedRoot root_;
  std::unique_ptr<RangeServer> server_;
  Teemo teemo_;
};

// What the server's answer to the file-information request makes of a run.
TEST_F(DownloadTest, ServerShapes) {
  const int64_t kSmall = 300000;
  struct Case {
    const char* name;
    Faults faults;
    int64_t size;
    const char* redirect;  // requested path redirects to /f, with this body length
    int64_t redirect_length;
    Result result;
    std::vector<std::string> ranges;  // of every GET
    bool target, tmp, index;          // files afterwards
  } cases[] = {
      {"plain, three slices",
       {},
       26214401,
       nullptr,
       -1,
       SUCCESSED,
       {"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-26214400"},
       true,
       false,
       false},
      {"HEAD refused",
       [] {
         Faults f;
         f.head_not_allowed = true;
         return f;
       }(),
       kSmall,
       nullptr,
       -1,
       FETCH_FILE_INFO_FAILED,
       {},
       false,
       false,
       false},
      {"no ranges: one slice without end",
       [] {
         Faults f;
         f.no_ranges = true;
         return f;
       }(),
       15728641,
       nullptr,
       -1,
       SUCCESSED,
       {""},
       true,
       false,
       false},
      {"no length",
       [] {
         Faults f;
         f.no_content_length = true;
         return f;
       }(),
       kSmall,
       nullptr,
       -1,
       NOT_CLEARLY_RESULT,
       {""},
       false,
       true,
       true},
      {"length 0",
       [] {
         Faults f;
         f.zero_content_length = true;
         return f;
       }(),
       kSmall,
       nullptr,
       -1,
       SUCCESSED,
       {},
       true,
       false,
       false},
      // The redirect's own length must not be taken for the file's.
      {"redirect with a length, file without",
       [] {
         Faults f;
         f.no_content_length = true;
         return f;
       }(),
       kSmall,
       "/moved",
       0,
       NOT_CLEARLY_RESULT,
       {"", ""},
       false,
       true,
       true},
      {"redirect with a length, file with its own",
       {},
       kSmall,
       "/moved",
       7,
       SUCCESSED,
       {"bytes=0-299999", "bytes=0-299999"},
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    server_->AddPatternFile("/f", c.size, kSeed);
    server_->SetFaults(c.faults);
    std::string path = "/f";
    if (c.redirect != nullptr) {
      server_->AddRedirect(c.redirect, "/f", c.redirect_length);
      path = c.redirect;
    }
    EXPECT_EQ(Run(path), c.result);
    std::vector<std::string> ranges = GetRanges(*server_);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(std::filesystem::exists(Host()), c.target);
    EXPECT_EQ(std::filesystem::exists(Host(".teemo")), c.tmp);
    EXPECT_EQ(std::filesystem::exists(Host(".efdindex")), c.index);
    if (c.faults.zero_content_length) {
      EXPECT_EQ(std::filesystem::file_size(Host()), 0u);
    } else if (c.target) {
      EXPECT_TRUE(SameAsPattern(Host(), c.size));
    }
    if (c.tmp) {
      EXPECT_TRUE(SameAsPattern(Host(".teemo"), c.size));
    }
    if (c.faults.head_not_allowed) {
      EXPECT_EQ(CountMethod(*server_, "HEAD"), 2);  // one retry
      EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl"));
    }
    std::filesystem::remove_all(root_.drive_c() / "dl");
  }
}

TEST_F(DownloadTest, HttpsWithTheTestAuthority) {
  server_ = RangeServer::Start(true);
  ASSERT_NE(server_, nullptr);
  server_->AddPatternFile("/f", 1000000, kSeed);
  teemo_.options().ca_bundle_path = base::WideToUtf8(platform::fs::ToWindowsPath(server_->ca_file()));
  EXPECT_EQ(Run("/f"), SUCCESSED);
  EXPECT_TRUE(SameAsPattern(Host(), 1000000));
}

// Drives every transfer of the multi handle to its end inside one call, as
// a perform does that reads the last bytes of a fast download.
CURLMcode PerformToTheEnd(CURLM* multi, int* running) {
  CURLMcode rc = curl_multi_perform(multi, running);
  while (rc == CURLM_OK && *running > 0) {
    rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (rc == CURLM_OK) rc = curl_multi_perform(multi, running);
  }
  return rc;
}

// A transfer that ends inside a perform leaves no socket to wait on: the
// loops must see its end before they wait. Their wait is made far longer
// than the deadline, so an idle wait holds the run past it.
TEST_F(DownloadTest, TransfersEndingInsideAPerformEndTheRunWithoutAWait) {
  struct Case {
    const char* name;
    int64_t size;
    int threads;
    size_t gets;
  } cases[] = {
      {"1 MiB, one slice", kMiB, 4, 1},
      {"three slices on two connections", 26214401, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    server_->AddPatternFile("/f", c.size, kSeed);
    Options options;
    options.url = server_->Url("/f");
    options.target_file_path = kTarget;
    options.thread_num = c.threads;
    EntryHandler run(LoopHooks{&PerformToTheEnd, 600000});
    std::shared_future<Result> future = run.start(&options);
    if (future.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the run waited with nothing left to wait for";
      run.stop();
      continue;
    }
    EXPECT_EQ(future.get(), SUCCESSED);
    EXPECT_EQ(GetRanges(*server_).size(), c.gets);
    EXPECT_TRUE(SameAsPattern(Host(), c.size));
    std::filesystem::remove_all(root_.drive_c() / "dl");
  }
}

// A server that advertises ranges and then answers a range with the whole
// file gets a fresh plan of one slice without end.
TEST_F(DownloadTest, RangeAnsweredWithWholeFileFallsBackToOneSlice) {
  const int64_t size = 26214401;
  server_->AddPatternFile("/f", size, kSeed);
  Faults faults;
  faults.ok_for_range = true;
  server_->SetFaults(faults);
  EXPECT_EQ(Run("/f", 2), SUCCESSED);
  EXPECT_TRUE(SameAsPattern(Host(), size));
  // The fresh plan's request has no range. A ranged request of the first
  // plan still on its way may reach the server after it, so the order of
  // the two is not fixed: what counts is that the unranged one came after
  // the first ranged one.
  const std::vector<std::string> ranges = GetRanges(*server_);
  const auto first_ranged = std::find_if(ranges.begin(), ranges.end(), [](const std::string& r) { return !r.empty(); });
  ASSERT_NE(first_ranged, ranges.end());
  EXPECT_NE(std::find(first_ranged, ranges.end(), ""), ranges.end());
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ""), 1);
}

TEST_F(DownloadTest, SliceFailingThreeTimesFailsTheRun) {
  server_->AddPatternFile("/f", 100000, kSeed);
  Faults faults;
  faults.fail_status = 503;
  faults.fail_count = 100;
  server_->SetFaults(faults);
  EXPECT_EQ(Run("/f"), SLICE_DOWNLOAD_FAILED);
  EXPECT_EQ(GetRanges(*server_), std::vector<std::string>(3, "bytes=0-99999"));
  EXPECT_FALSE(std::filesystem::exists(Host()));
  EXPECT_TRUE(std::filesystem::exists(Host(".teemo")));
  const nlohmann::json index = ReadIndex(Host(".efdindex"));
  ASSERT_TRUE(index.is_object());
  EXPECT_EQ(index["slices"][0]["capacity"], 0);
}

// One slice that used up its tries does not keep the others from theirs.
TEST_F(DownloadTest, ExhaustedSliceDoesNotBlockOtherFailedSlices) {
  const int64_t size = 15728641;  // [0, 10485759] and [10485760, 15728640]
  server_->AddPatternFile("/f", size, kSeed);
  Faults faults;
  faults.fail_status = 503;
  faults.fail_count = 4;  // slice 1, slice 2, slice 1, slice 1 fail
  server_->SetFaults(faults);
  EXPECT_EQ(Run("/f", 1), SLICE_DOWNLOAD_FAILED);
  const std::string first = "bytes=0-10485759", second = "bytes=10485760-15728640";
  EXPECT_EQ(GetRanges(*server_), (std::vector<std::string>{first, second, first, first, second}));
  const nlohmann::json index = ReadIndex(Host(".efdindex"));
  ASSERT_TRUE(index.is_object());
  EXPECT_EQ(index["slices"][0]["capacity"], 0);
  EXPECT_EQ(index["slices"][1]["capacity"], 5242881);
}

// The choice of the next slice, and a slice whose start keeps failing.
TEST(ChooseNextSliceTest, Rules) {
  ScopedRoot root;
  Options options;
  options.target_file_path = kTarget;
  using S = SliceStatus;
  struct Case {
    const char* name;
    std::vector<std::pair<S, int>> slices;  // status, failed times
    int chosen;                             // index in the list, -1 for none
  } cases[] = {
      {"first unfetched", {{S::Completed, 0}, {S::Failed, 1}, {S::Unfetched, 0}}, 2},
      {"failed with tries left", {{S::Completed, 0}, {S::Failed, 2}, {S::Failed, 0}}, 1},
      {"exhausted one passed over", {{S::Failed, 3}, {S::Downloading, 0}, {S::Failed, 1}}, 2},
      {"all exhausted, one running", {{S::Failed, 3}, {S::Downloading, 0}}, -1},
      {"all exhausted", {{S::Failed, 3}, {S::Completed, 0}, {S::Failed, 3}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<SliceManager>(&options, "");
    manager->setFileSize(static_cast<int64_t>(c.slices.size()) * 100);
    int i = 0;
    for (const auto& [status, failed] : c.slices) {
      auto s = std::make_shared<Slice>(i, i * 100, i * 100 + 99, 0, manager);
      s->setStatus(status);
      s->setFailedTimes(failed);
      manager->slices().push_back(s);
      ++i;
    }
    const std::shared_ptr<Slice> chosen = ChooseNextSlice(*manager, 3);
    EXPECT_EQ(chosen ? chosen->index() : -1, c.chosen);
    manager->clearSlices();
  }

  // A slice that can never start is given up after three failed starts.
  auto manager = std::make_shared<SliceManager>(&options, "");
  manager->setFileSize(100);
  ASSERT_EQ(manager->makeSlices(true), SUCCESSED);
  int starts = 0;
  while (std::shared_ptr<Slice> s = ChooseNextSlice(*manager, 3)) {
    ASSERT_LT(++starts, 10);
    EXPECT_EQ(StartSliceCounted(s, nullptr, 1024, -1), ADD_CURL_HANDLE_FAILED);
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(manager->slices()[0]->failedTimes(), 3);
  manager->clearSlices();
}

TEST_F(DownloadTest, HeadWithoutAnswerTimesOut) {
  server_->AddPatternFile("/f", 1000, kSeed);
  Faults faults;
  faults.stall_head = true;
  server_->SetFaults(faults);
  teemo_.options().fetch_file_info_timeout = 200;
  EXPECT_EQ(Run("/f"), FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(CountMethod(*server_, "HEAD"), 2);
  EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl"));
}

TEST_F(DownloadTest, StopEndsAStalledHead) {
  server_->AddPatternFile("/f", 1000, kSeed);
  Faults faults;
  faults.stall_head = true;
  server_->SetFaults(faults);
  Watch watch;
  auto future = Start("/f", 2, &watch);
  ASSERT_TRUE(server_->WaitForStalled(1, 60000));
  teemo_.pause();  // no plan yet: nothing happens
  EXPECT_EQ(teemo_.state(), DownloadState::Downloading);
  teemo_.stop();
  EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  EXPECT_EQ(Finish(future), CANCELED);
  EXPECT_EQ(CountMethod(*server_, "HEAD"), 1);  // no further attempt after a stop
  EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "dl"));
}

// A stop while slices run: CANCELED, running slices count 0 saved bytes in
// the index, finished ones all of theirs; the next run fetches only what
// the index lacks.
TEST_F(DownloadTest, StopKeepsTheRightIndexAndTheNextRunResumes) {
  const int64_t size = 26214400;  // slices of 10, 10 and 5 MiB
  server_->AddPatternFile("/f", size, kSeed);
  Faults faults;
  faults.stall_after_bytes = 6 * kMiB;  // the 10 MiB slices stall; the 5 MiB one completes
  server_->SetFaults(faults);
  Watch watch;
  auto future = Start("/f", 3, &watch);
  ASSERT_TRUE(watch.WaitFor([&] { return watch.done >= 17 * kMiB; }));
  teemo_.stop();
  EXPECT_EQ(Finish(future), CANCELED);
  EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  EXPECT_FALSE(std::filesystem::exists(Host()));
  const nlohmann::json index = ReadIndex(Host(".efdindex"));
  ASSERT_TRUE(index.is_object());
  ASSERT_EQ(index["slices"].size(), 3u);
  EXPECT_EQ(index["slices"][0]["capacity"], 0);
  EXPECT_EQ(index["slices"][1]["capacity"], 0);
  EXPECT_EQ(index["slices"][2]["capacity"], 5 * kMiB);
  EXPECT_EQ(index["file_size"], size);
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    EXPECT_FALSE(watch.report_after_end);
  }

  server_->ReleaseStalls();
  server_->SetFaults(Faults());
  const size_t before = GetRanges(*server_).size();
  EXPECT_EQ(Run("/f", 3), SUCCESSED);
  std::vector<std::string> again = GetRanges(*server_);
  again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"bytes=0-10485759", "bytes=10485760-20971519"}));
  EXPECT_TRUE(SameAsPattern(Host(), size));
  EXPECT_FALSE(std::filesystem::exists(Host(".efdindex")));
  EXPECT_FALSE(std::filesystem::exists(Host(".teemo")));
}

// A stopped run saved part of a file; then the server's file changes under
// the same address and size. A run that knows the content by another
// identity downloads all of it again; one of the same identity resumes.
TEST_F(DownloadTest, ChangedContentUnderTheSameAddressStartsOver) {
  const int64_t size = 26214400;  // slices of 10, 10 and 5 MiB
  constexpr uint32_t kNewSeed = kSeed + 1;
  struct Case {
    const char* name;
    const char* second_id;
    uint32_t second_seed;
    std::vector<std::string> ranges;  // what the second run asks for
  } cases[] = {
      {"another identity", "new", kNewSeed, {"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-26214399"}},
      {"the same identity", "old", kSeed, {"bytes=0-10485759", "bytes=10485760-20971519"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Released stalls stay released: a server of its own for each case.
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    server_->AddPatternFile("/f", size, kSeed);
    Faults faults;
    faults.stall_after_bytes = 6 * kMiB;  // the 10 MiB slices stall; the 5 MiB one completes
    server_->SetFaults(faults);
    teemo_.options().content_id = "old";
    Watch watch;
    auto future = Start("/f", 3, &watch);
    ASSERT_TRUE(watch.WaitFor([&] { return watch.done >= 17 * kMiB; }));
    teemo_.stop();
    ASSERT_EQ(Finish(future), CANCELED);
    ASSERT_EQ(ReadIndex(Host(".efdindex"))["slices"][2]["capacity"], 5 * kMiB);

    server_->ReleaseStalls();
    server_->SetFaults(Faults());
    server_->AddPatternFile("/f", size, c.second_seed);
    teemo_.options().content_id = c.second_id;
    const size_t before = GetRanges(*server_).size();
    EXPECT_EQ(Run("/f", 3), SUCCESSED);
    std::vector<std::string> again = GetRanges(*server_);
    again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, c.ranges);
    EXPECT_TRUE(RangeServer::FileMatchesPattern(Host(), c.second_seed, size));
    std::filesystem::remove(Host());
  }
}

TEST_F(DownloadTest, PauseHoldsTransfersUntilResume) {
  const int64_t size = 3 * kMiB;
  server_->AddPatternFile("/f", size, kSeed);
  Faults faults;
  faults.throttle_bytes_per_second = kMiB;
  server_->SetFaults(faults);
  Watch watch;
  auto future = Start("/f", 1, &watch);
  ASSERT_TRUE(watch.WaitFor([&] { return watch.done > 0; }));
  teemo_.pause();
  EXPECT_EQ(teemo_.state(), DownloadState::Paused);
  // Totals stand still while paused: compare two reports a second apart,
  // after the one in flight.
  int64_t held = 0;
  int mark = 0;
  {
    std::unique_lock<std::mutex> lock(watch.mutex);
    mark = watch.reports;
    ASSERT_TRUE(watch.cond.wait_for(lock, kDeadline, [&] { return watch.reports >= mark + 2; }));
    held = watch.done;
    mark = watch.reports;
    ASSERT_TRUE(
        watch.cond.wait_for(lock, kDeadline, [&] { return watch.reports >= mark + 2 && watch.zero_speeds > 0; }));
    EXPECT_EQ(watch.done, held);
  }
  EXPECT_LT(held, size);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  teemo_.resume();
  EXPECT_EQ(teemo_.state(), DownloadState::Downloading);
  EXPECT_EQ(Finish(future), SUCCESSED);
  EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  EXPECT_TRUE(SameAsPattern(Host(), size));
}

TEST_F(DownloadTest, StopDuringPauseEndsTheRun) {
  server_->AddPatternFile("/f", 3 * kMiB, kSeed);
  Faults faults;
  faults.throttle_bytes_per_second = kMiB;
  server_->SetFaults(faults);
  Watch watch;
  auto future = Start("/f", 1, &watch);
  ASSERT_TRUE(watch.WaitFor([&] { return watch.done > 0; }));
  teemo_.pause();
  teemo_.stop();
  teemo_.resume();  // after a stop: nothing
  EXPECT_EQ(teemo_.state(), DownloadState::Stopped);
  EXPECT_EQ(Finish(future), CANCELED);
  EXPECT_TRUE(std::filesystem::exists(Host(".teemo")));
}

}  // namespace
}  // namespace teemo
