#include "teemo/streaming_md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/base/hash.h"
#include "testing/scoped_root.h"

namespace teemo {
namespace {

constexpr char kPath[] = "C:\\dl\\file.bin.teemo";
constexpr auto kHashDeadline = std::chrono::seconds(60);

std::string Bytes(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 31 + (i >> 12));
  return data;
}

std::string Md5(const std::string& data) {
  std::string hex = base::Md5Hex(data.data(), static_cast<int32_t>(data.size()));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// A saved prefix the test moves, and a way to wait until the hashing
// thread has asked for it again (so it has hashed what it had before).
class Prefix {
 public:
  int64_t operator()() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_;
    cond_.notify_all();
    return end_;
  }
  void Set(int64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = end;
    asked_ = 0;
  }
  // Two more questions after Set: the first may have come before it.
  bool WaitHashed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kHashDeadline, [this] { return asked_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t end_ = 0;
  int asked_ = 0;
};

class StreamingMd5Test : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.drive_c() / "dl"); }
  void Write(int64_t offset, const std::string& data) {
    const auto path = root_.drive_c() / "dl" / "file.bin.teemo";
    if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).flush();
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  testing_support::ScopedRoot root_;
  Prefix prefix_;
  std::atomic<uint64_t> epoch_{0};
};

// The digest is that of the bytes the file holds at the end, however the
// saved prefix grew, and even when bytes already hashed were written again
// (which moves the epoch).
TEST_F(StreamingMd5Test, DigestOfTheFinalBytes) {
  struct Case {
    const char* name;
    bool rewrite_after_hashing;  // bytes hashed by the thread are replaced
    bool move_epoch;             // ... and the plan says so
  } cases[] = {
      {"grows in steps", false, false},
      {"hashed bytes written again", true, true},
  };
  const size_t size = (3 << 20) + 12345;  // several reads, a ragged end
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.drive_c() / "dl" / "file.bin.teemo");
    const std::string first = Bytes(size, 'a');
    const std::string second = Bytes(size, 'z');
    StreamingMd5 md5(
        kPath, [this] { return prefix_(); }, &epoch_);
    md5.start();
    // Half, then all: the thread hashes each part as it is "saved".
    Write(0, first.substr(0, size / 2));
    prefix_.Set(static_cast<int64_t>(size / 2));
    ASSERT_TRUE(prefix_.WaitHashed());
    Write(size / 2, first.substr(size / 2));
    prefix_.Set(static_cast<int64_t>(size));
    ASSERT_TRUE(prefix_.WaitHashed());
    std::string want = first;
    if (c.rewrite_after_hashing) {
      // As a slice that drops its progress: nothing saved, then the same
      // range written again.
      prefix_.Set(0);
      if (c.move_epoch) ++epoch_;
      Write(0, second);
      prefix_.Set(static_cast<int64_t>(size));
      want = second;
    }
    EXPECT_EQ(md5.finish(static_cast<int64_t>(size)), Md5(want));
    // The thread was not idle: every byte was hashed before finish (it may
    // have started over after the epoch moved).
    if (!c.move_epoch) {
      EXPECT_EQ(md5.hashedBeforeFinish(), static_cast<int64_t>(size));
    }
  }
}

// Bytes the thread never reached are hashed by finish; a file that cannot
// be read whole gives no digest.
TEST_F(StreamingMd5Test, FinishHashesTheRestOrGivesNothing) {
  const std::string data = Bytes(100000, 'q');
  Write(0, data);
  {
    StreamingMd5 md5(
        kPath, [] { return int64_t{0}; }, &epoch_);
    md5.start();
    EXPECT_EQ(md5.finish(static_cast<int64_t>(data.size())), Md5(data));
    EXPECT_EQ(md5.hashedBeforeFinish(), 0);
  }
  {
    StreamingMd5 md5(
        kPath, [] { return int64_t{0}; }, &epoch_);
    md5.start();
    EXPECT_EQ(md5.finish(static_cast<int64_t>(data.size()) + 1), "") << "file shorter than its size";
  }
  {
    StreamingMd5 md5(
        "C:\\dl\\missing.teemo", [] { return int64_t{0}; }, &epoch_);
    md5.start();
    EXPECT_EQ(md5.finish(10), "");
  }
}

// Once the run has ended, the hash goes on without the plan (which is gone
// with the run) and the digest is waited for later, as often as asked.
TEST_F(StreamingMd5Test, CompletedItHashesOnWithoutThePlan) {
  const size_t size = (2 << 20) + 777;
  const std::string data = Bytes(size, 'k');
  Write(0, data.substr(0, size / 2));
  std::atomic<bool> plan_gone{false};
  std::atomic<bool> asked_after{false};
  auto epoch = std::make_unique<std::atomic<uint64_t>>(0);
  auto md5 = std::make_unique<StreamingMd5>(
      kPath,
      [&] {
        if (plan_gone) asked_after = true;
        return prefix_();
      },
      epoch.get());
  md5->start();
  prefix_.Set(static_cast<int64_t>(size / 2));
  ASSERT_TRUE(prefix_.WaitHashed());
  Write(size / 2, data.substr(size / 2));
  md5->complete(static_cast<int64_t>(size));
  plan_gone = true;
  epoch.reset();
  Md5InProgress in_progress(std::move(md5), static_cast<int64_t>(size));
  EXPECT_EQ(in_progress.wait(), Md5(data));
  EXPECT_EQ(in_progress.wait(), Md5(data));
  EXPECT_FALSE(asked_after) << "the plan was asked after the run ended";
  const int fd = in_progress.takeDescriptor();
  ASSERT_GE(fd, 0);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(size));
  ::close(fd);
  EXPECT_EQ(in_progress.takeDescriptor(), -1);
}

}  // namespace
}  // namespace teemo
