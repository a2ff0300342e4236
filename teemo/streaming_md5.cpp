#include "teemo/streaming_md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "common/base/encoding.h"
#include "platform/files/fs.h"

namespace teemo {
namespace {

// One read of the file; large enough that a read costs little next to the
// hashing, small enough to stay in the cache between read and hash.
constexpr size_t kReadSize = 1 << 20;
// How often the thread looks for newly saved bytes. The slices do not wake
// it: a write costs them nothing extra, and at worst the thread is this
// much behind.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

}  // namespace

struct StreamingMd5::Context {
  Context() : ctx(EVP_MD_CTX_new()) { ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1; }
  ~Context() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
  bool ok = false;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kReadSize);
};

StreamingMd5::StreamingMd5(std::string path, std::function<int64_t()> saved_prefix, const std::atomic<uint64_t>* epoch)
    : path_(std::move(path)), saved_prefix_(std::move(saved_prefix)), epoch_(epoch) {}

StreamingMd5::~StreamingMd5() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  delete context_;
}

void StreamingMd5::start() {
  restart();
  thread_ = std::thread([this] { loop(); });
}

void StreamingMd5::restart() {
  delete context_;
  context_ = new Context();
  hashed_ = 0;
  // Read before the saved prefix is: a discard after this line is seen by
  // the check that follows every read.
  context_epoch_ = currentEpoch();
  // A fresh plan may have made a fresh file at the same path.
  if (fd_ >= 0) ::close(fd_);
  fd_ = platform::fs::Open(base::Utf8ToWide(path_), O_RDONLY | O_CLOEXEC);
  failed_ = !context_->ok;
}

bool StreamingMd5::hashUpTo(int64_t end) {
  while (hashed_ < end) {
    if (fd_ < 0) {
      fd_ = platform::fs::Open(base::Utf8ToWide(path_), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return false;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - hashed_, kReadSize));
    const ssize_t n = ::pread(fd_, context_->buffer.data(), want, hashed_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (currentEpoch() != context_epoch_) {
      // Bytes hashed so far (or just read) may have been written again.
      restart();
      if (failed_) return false;
      continue;
    }
    if (EVP_DigestUpdate(context_->ctx, context_->buffer.data(), static_cast<size_t>(n)) != 1) return false;
    hashed_ += n;
  }
  return true;
}

int64_t StreamingMd5::savedEnd() {
  std::lock_guard<std::mutex> lock(source_mutex_);
  return complete_size_ >= 0 ? complete_size_ : saved_prefix_();
}

uint64_t StreamingMd5::currentEpoch() {
  std::lock_guard<std::mutex> lock(source_mutex_);
  // Once complete, nothing writes the file again: the epoch stands still.
  return complete_size_ >= 0 ? context_epoch_ : epoch_->load();
}

void StreamingMd5::complete(int64_t size) {
  {
    std::lock_guard<std::mutex> lock(source_mutex_);
    complete_size_ = std::max<int64_t>(size, 0);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = true;
  }
  cond_.notify_all();
}

void StreamingMd5::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ && !failed_) {
    wake_ = false;
    lock.unlock();
    if (currentEpoch() != context_epoch_) restart();
    const int64_t end = savedEnd();
    // A short read here is no failure yet: the file may be in the middle of
    // being replaced. finish decides.
    if (!failed_ && end > hashed_ && !hashUpTo(end) && context_->ok) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    lock.lock();
    cond_.wait_for(lock, kPollInterval, [this] { return stopping_ || wake_; });
  }
}

std::string StreamingMd5::finish(int64_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (context_ == nullptr) restart();
  hashed_before_finish_ = hashed_;
  if (currentEpoch() != context_epoch_) restart();
  if (failed_ || size < 0 || hashed_ > size || !hashUpTo(size)) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

int StreamingMd5::takeDescriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Md5InProgress::~Md5InProgress() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Md5InProgress::wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done_) {
    digest_ = md5_->finish(size_);
    fd_ = md5_->takeDescriptor();
    md5_.reset();
    done_ = true;
  }
  return digest_;
}

int Md5InProgress::takeDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace teemo
