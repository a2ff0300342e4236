#include "teemo/slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "teemo/slice_manager.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"

namespace teemo {
namespace {

using range_server::Faults;
using range_server::RangeServer;
using testing_support::ScopedRoot;

constexpr char kSliceTarget[] = "C:\\dl\\file.bin";
constexpr uint32_t kSliceSeed = 7;

std::string ReadRange(const std::filesystem::path& path, int64_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Drives one slice's transfer through a multi handle to its end and sets
// its status from the outcome as the download loop does.
CURLcode RunSlice(CURLM* multi, Slice& slice) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != slice.curlHandle()) continue;
      const CURLcode code = msg->data.result;
      if (code != CURLE_OK) {
        slice.setStatus(SliceStatus::Failed);
      } else if (slice.end() != -1) {
        slice.setStatus(slice.isCompleted() ? SliceStatus::Completed : SliceStatus::Failed);
      } else {
        slice.setStatus(SliceStatus::TransferEnded);
      }
      return code;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  ADD_FAILURE() << "transfer did not end";
  return CURLE_OPERATION_TIMEDOUT;
}

class SliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    multi_ = curl_multi_init();
    options_.target_file_path = kSliceTarget;
  }
  void TearDown() override {
    if (manager_) manager_->clearSlices();
    curl_multi_cleanup(multi_);
  }
  // A manager for a file of `size` bytes served at /f with a fresh plan.
  void Plan(int64_t size, bool ranges = true, RangeServer* server = nullptr) {
    server = server ? server : server_.get();
    server->AddPatternFile("/f", size, kSliceSeed);
    options_.url = server->Url("/f");
    manager_ = std::make_shared<SliceManager>(&options_, "");
    manager_->setFileSize(size);
    ASSERT_EQ(manager_->makeSlices(ranges), SUCCESSED);
  }
  std::filesystem::path TmpHost() const { return root_.drive_c() / "dl/file.bin.teemo"; }
  Slice& slice(size_t i) { return *manager_->slices()[i]; }

  ScopedRoot root_;
  std::unique_ptr<RangeServer> server_;
  CURLM* multi_ = nullptr;
  Options options_;
  std::shared_ptr<SliceManager> manager_;
};

TEST_F(SliceTest, RangeHeaderTexts) {
  const int64_t size = 20971520 + 10;
  struct Case {
    const char* name;
    int64_t begin, end, capacity;
    const char* range;  // as the server saw it
  } cases[] = {
      {"second slice resumed", 10485760, 20971519, 1000, "bytes=10486760-20971519"},
      {"first slice", 0, 10485759, 0, "bytes=0-10485759"},
      {"last byte", 20971529, 20971529, 0, "bytes=20971529-20971529"},
      {"no end, resumed", 0, -1, 5000, "bytes=5000-"},
      {"no end, from the start", 0, -1, 0, ""},
  };
  Plan(size);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_->requests().size();
    Slice s(1, c.begin, c.end, c.capacity, manager_);
    ASSERT_EQ(s.start(multi_, 1 << 20, -1), SUCCESSED);
    EXPECT_EQ(s.status(), SliceStatus::Downloading);
    EXPECT_EQ(RunSlice(multi_, s), CURLE_OK);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().range, c.range);
    EXPECT_EQ(requests.back().method, "GET");
    const SliceStatus expected = c.end == -1 ? SliceStatus::TransferEnded : SliceStatus::Completed;
    EXPECT_EQ(s.status(), expected);
    EXPECT_EQ(s.stop(multi_), SUCCESSED);
    const int64_t last = c.end == -1 ? size - 1 : c.end;
    EXPECT_EQ(s.capacity(), last - c.begin + 1);
    // The bytes that arrived sit at their offsets (spot checks around the
    // resume point and at the end).
    const int64_t from = c.begin + c.capacity;
    const size_t n = static_cast<size_t>(std::min<int64_t>(64, last - from + 1));
    EXPECT_EQ(ReadRange(TmpHost(), from, n), RangeServer::PatternBytes(kSliceSeed, from, n));
    EXPECT_EQ(ReadRange(TmpHost(), last + 1 - n, n), RangeServer::PatternBytes(kSliceSeed, last + 1 - n, n));
  }
  // The connection is reused between transfers.
  EXPECT_LT(server_->connections(), 5);
}

TEST_F(SliceTest, BufferedWritesReachTheFileWhenTheBufferIsFull) {
  const int64_t kBuffer = 5 << 20;
  const int64_t kChunk = 2 << 10;  // less than a page: gathered
  Plan(15 << 20);
  Slice& s = slice(0);
  ASSERT_EQ(s.start(multi_, kBuffer, -1), SUCCESSED);  // not performed: data is fed by hand
  EXPECT_EQ(s.bufferSize(), kBuffer);
  const std::string chunk = RangeServer::PatternBytes(kSliceSeed, 0, kChunk);
  for (int64_t i = 0; i < kBuffer / kChunk; ++i) ASSERT_TRUE(s.onNewData(chunk.data(), kChunk));
  // A full buffer and nothing written yet.
  EXPECT_EQ(s.buffered(), kBuffer);
  EXPECT_EQ(s.capacity(), 0);
  EXPECT_EQ(ReadRange(TmpHost(), 0, 4), std::string(4, '\0'));
  // One more chunk writes the buffer out and starts a new one.
  ASSERT_TRUE(s.onNewData(chunk.data(), kChunk));
  EXPECT_EQ(s.capacity(), kBuffer);
  EXPECT_EQ(s.buffered(), kChunk);
  EXPECT_EQ(ReadRange(TmpHost(), 0, kChunk), chunk);
  // A chunk larger than the whole buffer goes straight after the buffered bytes.
  const std::string big(static_cast<size_t>(kBuffer + 1), 'B');
  ASSERT_TRUE(s.onNewData(big.data(), kBuffer + 1));
  EXPECT_EQ(s.capacity(), kBuffer + kChunk + kBuffer + 1);
  EXPECT_EQ(s.buffered(), 0);
  EXPECT_EQ(ReadRange(TmpHost(), kBuffer, kChunk), chunk);
  EXPECT_EQ(ReadRange(TmpHost(), kBuffer + kChunk, 3), "BBB");
}

// A block of a page or more (a TLS record is up to 16 KiB) is written once,
// straight to the file after whatever is buffered before it; only smaller
// pieces go through the buffer.
TEST_F(SliceTest, BlocksOfAPageOrMoreSkipTheBuffer) {
  Plan(15 << 20);
  Slice& s = slice(0);
  ASSERT_EQ(s.start(multi_, 5 << 20, -1), SUCCESSED);
  struct Case {
    const char* what;
    int64_t length;
    bool gathered;
  };
  const Case cases[] = {
      {"a piece below a page", 1000, true},
      {"a TLS record after buffered bytes", 16 << 10, false},
      {"a TLS record with nothing pending", 16 << 10, false},
      {"one page", 4096, false},
      {"just below a page", 4095, true},
      {"a large plain-HTTP read after buffered bytes", 256 << 10, false},
  };
  int64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t pending = s.buffered();
    const std::string block = RangeServer::PatternBytes(kSliceSeed, offset, static_cast<size_t>(c.length));
    ASSERT_TRUE(s.onNewData(block.data(), c.length));
    offset += c.length;
    if (c.gathered) {
      EXPECT_EQ(s.buffered(), pending + c.length);
      EXPECT_EQ(s.capacity() + s.buffered(), offset);
    } else {
      EXPECT_EQ(s.buffered(), 0);
      EXPECT_EQ(s.capacity(), offset);
      EXPECT_TRUE(ReadRange(TmpHost(), 0, static_cast<size_t>(offset)) ==
                  RangeServer::PatternBytes(kSliceSeed, 0, static_cast<size_t>(offset)));
    }
  }
  s.setStatus(SliceStatus::Completed);
  EXPECT_EQ(s.stop(multi_), SUCCESSED);
  EXPECT_TRUE(ReadRange(TmpHost(), 0, static_cast<size_t>(offset)) ==
              RangeServer::PatternBytes(kSliceSeed, 0, static_cast<size_t>(offset)));
}

TEST_F(SliceTest, DirectWritesWithoutBuffer) {
  Plan(1000);
  Slice& s = slice(0);
  ASSERT_EQ(s.start(multi_, 0, -1), SUCCESSED);
  EXPECT_EQ(s.bufferSize(), 0);
  ASSERT_TRUE(s.onNewData("abc", 3));
  EXPECT_EQ(s.capacity(), 3);
  EXPECT_EQ(s.buffered(), 0);
  EXPECT_EQ(ReadRange(TmpHost(), 0, 3), "abc");
  ASSERT_TRUE(s.onNewData("de", 2));
  EXPECT_EQ(ReadRange(TmpHost(), 0, 6), std::string("abcde\0", 6));
  EXPECT_TRUE(s.onNewData(nullptr, 0));
  EXPECT_TRUE(s.flushToDisk());
}

// A flush that writes only part of the buffer (here the file may not grow
// past 4096 bytes) keeps the rest: the bytes that arrive next still land
// after it, and what the slice counts as saved is exactly the right bytes.
TEST_F(SliceTest, ShortFlushKeepsLaterBytesAtTheirOffsets) {
  Plan(1 << 20);
  Slice& s = slice(0);
  ASSERT_EQ(s.start(multi_, 64 << 10, -1), SUCCESSED);
  // Two pieces below a page each, gathered.
  const std::string first = RangeServer::PatternBytes(kSliceSeed, 0, 6000);
  ASSERT_TRUE(s.onNewData(first.data(), 3000));
  ASSERT_TRUE(s.onNewData(first.data() + 3000, 3000));
  EXPECT_EQ(s.buffered(), 6000);

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limit = old;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool flushed = s.flushToDisk();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(s.capacity(), 4096);

  // The transfer goes on.
  const std::string next = RangeServer::PatternBytes(kSliceSeed, 6000, 1000);
  ASSERT_TRUE(s.onNewData(next.data(), 1000));
  EXPECT_TRUE(s.flushToDisk());
  EXPECT_EQ(s.capacity(), 7000);
  EXPECT_TRUE(ReadRange(TmpHost(), 0, 7000) == RangeServer::PatternBytes(kSliceSeed, 0, 7000));
  s.setStatus(SliceStatus::Completed);
  EXPECT_EQ(s.stop(multi_), SUCCESSED);
}

TEST_F(SliceTest, StopKeepsOrDiscardsByState) {
  struct Case {
    SliceStatus status;
    bool keeps;
  } cases[] = {
      {SliceStatus::Unfetched, true}, {SliceStatus::Fetched, true},   {SliceStatus::Downloading, false},
      {SliceStatus::Failed, false},   {SliceStatus::Completed, true}, {SliceStatus::TransferEnded, true},
  };
  Plan(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Slice s(1, 0, (1 << 20) - 1, 0, manager_);
    ASSERT_EQ(s.start(multi_, 4096, -1), SUCCESSED);
    ASSERT_TRUE(s.onNewData(std::string(5000, 'w').data(), 5000));  // larger than the buffer: saved
    ASSERT_TRUE(s.onNewData("tail", 4));                            // buffered, not yet saved
    EXPECT_EQ(s.buffered(), 4);
    s.setStatus(c.status);
    EXPECT_EQ(s.stop(multi_), SUCCESSED);
    EXPECT_EQ(s.curlHandle(), nullptr);
    EXPECT_EQ(s.bufferSize(), 0);
    EXPECT_EQ(s.buffered(), 0);
    EXPECT_EQ(s.capacity(), c.keeps ? 5004 : 0);
    // Discarded bytes stay in the file; they only count as missing.
    EXPECT_EQ(ReadRange(TmpHost(), 0, 1), "w");
  }
}

TEST_F(SliceTest, CompletedSliceFromTheIndexStartsCompleted) {
  Plan(100);
  Slice whole(1, 0, 99, 100, manager_);
  EXPECT_EQ(whole.status(), SliceStatus::Completed);
  EXPECT_TRUE(whole.isCompleted());
  Slice part(1, 0, 99, 99, manager_);
  EXPECT_EQ(part.status(), SliceStatus::Unfetched);
  Slice open_end(0, 0, -1, 100, manager_);
  EXPECT_EQ(open_end.status(), SliceStatus::Unfetched);
}

// A slice never writes outside its range, whatever the server answers.
TEST_F(SliceTest, ServerFaultsNeverWritePastTheSlice) {
  const int64_t size = 15728641;  // two slices: [0, 10485759] and [10485760, 15728640]
  struct Case {
    const char* name;
    Faults faults;
    bool ranges_refused;
  } cases[] = {
      {"more bytes than the range",
       [] {
         Faults f;
         f.overflow_bytes = 4096;
         return f;
       }(),
       false},
      {"200 with the whole file",
       [] {
         Faults f;
         f.ok_for_range = true;
         return f;
       }(),
       true},
      {"ranges not supported",
       [] {
         Faults f;
         f.no_ranges = true;
         return f;
       }(),
       true},
      {"Content-Range of other bytes",
       [] {
         Faults f;
         f.wrong_content_range = true;
         return f;
       }(),
       false},
      {"503",
       [] {
         Faults f;
         f.fail_status = 503;
         f.fail_count = 1;
         return f;
       }(),
       false},
  };
  Plan(size);
  // The second slice is already saved; its bytes must survive.
  const std::string neighbour(4096, 'N');
  for (int64_t off = 10485760; off < 10485760 + 4 * 4096; off += 4096) {
    manager_->targetFile()->write(off, neighbour.data(), 4096);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetFaults(c.faults);
    Slice s(1, 0, 10485759, 0, manager_);
    ASSERT_EQ(s.start(multi_, 1 << 20, -1), SUCCESSED);
    EXPECT_NE(RunSlice(multi_, s), CURLE_OK);
    EXPECT_EQ(s.status(), SliceStatus::Failed);
    EXPECT_EQ(s.rangesRefused(), c.ranges_refused);
    EXPECT_LE(s.capacity() + s.buffered(), 10485760);
    EXPECT_EQ(s.stop(multi_), SUCCESSED);
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(ReadRange(TmpHost(), 10485760, 4096), neighbour);
  }
  server_->SetFaults(Faults());
}

// Bytes beyond the known file size are refused also for a slice without end.
TEST_F(SliceTest, SliceWithoutEndStopsAtTheFileSize) {
  Plan(1000, false);
  server_->AddPatternFile("/f", 1500, kSliceSeed);  // the server now has more
  Slice& s = slice(0);
  ASSERT_EQ(s.start(multi_, 0, -1), SUCCESSED);
  EXPECT_NE(RunSlice(multi_, s), CURLE_OK);
  EXPECT_EQ(s.capacity(), 1000);
  EXPECT_EQ(std::filesystem::file_size(TmpHost()), 1000u);
}

TEST_F(SliceTest, ResetAndErrorsFailTheSlice) {
  Plan(1 << 20);
  Faults reset;
  reset.reset_after_bytes = 1000;
  server_->SetFaults(reset);
  Slice& s = slice(0);
  ASSERT_EQ(s.start(multi_, 0, -1), SUCCESSED);
  EXPECT_NE(RunSlice(multi_, s), CURLE_OK);
  EXPECT_EQ(s.status(), SliceStatus::Failed);
  EXPECT_EQ(s.capacity(), 1000);  // what arrived was saved...
  EXPECT_EQ(s.stop(multi_), SUCCESSED);
  EXPECT_EQ(s.capacity(), 0);  // ...and is discarded when the failed slice stops

  // Restarted from its first byte, it completes.
  server_->SetFaults(Faults());
  s.setStatus(SliceStatus::Fetched);
  ASSERT_EQ(s.start(multi_, 64 << 10, -1), SUCCESSED);
  EXPECT_EQ(RunSlice(multi_, s), CURLE_OK);
  EXPECT_EQ(s.status(), SliceStatus::Completed);
  EXPECT_EQ(s.stop(multi_), SUCCESSED);
  EXPECT_EQ(s.capacity(), 1 << 20);
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests().back().range, "bytes=0-1048575");

  // A missing file is an error, not data.
  options_.url = server_->Url("/missing");
  Slice missing(1, 0, 99, 0, manager_);
  ASSERT_EQ(missing.start(multi_, 0, -1), SUCCESSED);
  EXPECT_EQ(RunSlice(multi_, missing), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(missing.capacity(), 0);
  missing.stop(multi_);
}

TEST_F(SliceTest, FollowsRedirectsAndUsesTheRedirectUrl) {
  Plan(5000);
  server_->AddRedirect("/moved", "/f", 3);
  options_.url = server_->Url("/moved");
  Slice s(1, 0, 4999, 0, manager_);
  ASSERT_EQ(s.start(multi_, 0, -1), SUCCESSED);
  EXPECT_EQ(RunSlice(multi_, s), CURLE_OK);
  EXPECT_EQ(s.capacity(), 5000);
  EXPECT_EQ(ReadRange(TmpHost(), 0, 16), RangeServer::PatternBytes(kSliceSeed, 0, 16));
  s.stop(multi_);

  // A manager with a redirect URL fetches from there.
  manager_->clearSlices();
  options_.url = server_->Url("/nowhere");
  manager_ = std::make_shared<SliceManager>(&options_, server_->Url("/f"));
  manager_->setFileSize(5000);
  ASSERT_EQ(manager_->makeSlices(true), SUCCESSED);
  ASSERT_EQ(slice(0).start(multi_, 0, -1), SUCCESSED);
  EXPECT_EQ(RunSlice(multi_, slice(0)), CURLE_OK);
  EXPECT_EQ(server_->requests().back().path, "/f");
}

TEST_F(SliceTest, StartFailures) {
  Plan(100);
  auto lonely = std::make_shared<Slice>(1, 0, 99, 0, nullptr);
  EXPECT_EQ(lonely->start(multi_, 0, -1), UNKNOWN_ERROR);
  EXPECT_EQ(lonely->status(), SliceStatus::Unfetched);
  // No multi handle to join.
  Slice s(1, 0, 99, 0, manager_);
  EXPECT_EQ(s.start(nullptr, 1024, -1), ADD_CURL_HANDLE_FAILED);
  EXPECT_EQ(s.status(), SliceStatus::Failed);
  EXPECT_EQ(s.curlHandle(), nullptr);
  EXPECT_EQ(s.bufferSize(), 0);
  EXPECT_EQ(s.failedTimes(), 0);  // only the engine counts failures
}

TEST(SliceTlsTest, VerifiesCertificatesAgainstSystemAndExtraAuthorities) {
  ScopedRoot root;
  auto server = RangeServer::Start(true);
  ASSERT_NE(server, nullptr);
  server->AddPatternFile("/f", 100000, kSliceSeed);
  CURLM* multi = curl_multi_init();
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust ? "test authority trusted" : "system store only");
    Options options;
    options.url = server->Url("/f");
    options.target_file_path = kSliceTarget;
    if (trust) options.ca_bundle_path = base::WideToUtf8(platform::fs::ToWindowsPath(server->ca_file()));
    auto manager = std::make_shared<SliceManager>(&options, "");
    manager->setFileSize(100000);
    ASSERT_EQ(manager->makeSlices(true), SUCCESSED);
    Slice& s = *manager->slices()[0];
    ASSERT_EQ(s.start(multi, 0, -1), SUCCESSED);
    const CURLcode code = RunSlice(multi, s);
    if (trust) {
      EXPECT_EQ(code, CURLE_OK);
      EXPECT_EQ(s.status(), SliceStatus::Completed);
      EXPECT_EQ(ReadRange(root.drive_c() / "dl/file.bin.teemo", 99000, 1000),
                RangeServer::PatternBytes(kSliceSeed, 99000, 1000));
    } else {
      EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
      EXPECT_EQ(s.capacity(), 0);
    }
    s.stop(multi);
    manager->clearSlices();
  }
  curl_multi_cleanup(multi);
}

}  // namespace
}  // namespace teemo
