// The MD5 of a download computed while its slices fill the temporary file,
// so that the digest of a finished file costs only the bytes not yet hashed
// when the last slice ends instead of a second pass over the whole file.
//
// A thread of its own follows the saved prefix (the bytes saved without a
// gap from offset 0, as the slice plan reports them) and hashes each new
// part of it, read back from the file while it is still in the page cache.
// Saved bytes are never rewritten while the plan's epoch stays the same;
// when the epoch moves (a slice discarded its progress, a fresh plan), the
// hash starts over from offset 0, so the digest always describes the bytes
// the file holds at the end, never bytes a later write replaced.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace teemo {

class StreamingMd5 {
 public:
  // path: the temporary file (UTF-8 Windows form). saved_prefix: the end
  // of the bytes saved without a gap; epoch: moves whenever saved bytes may
  // be written again. Both are read from the hashing thread.
  StreamingMd5(std::string path, std::function<int64_t()> saved_prefix, const std::atomic<uint64_t>* epoch);
  // Stops and joins the thread.
  ~StreamingMd5();
  StreamingMd5(const StreamingMd5&) = delete;
  StreamingMd5& operator=(const StreamingMd5&) = delete;

  void start();
  // Every one of the first `size` bytes is saved and none will be written
  // again (the run has ended): from now on the thread hashes up to `size`
  // without asking the plan or its epoch, which may be gone by then.
  void complete(int64_t size);
  // Stops the thread and hashes what is left of the first `size` bytes,
  // which must all be saved by now. Lower-case hex; empty when the file
  // could not be read whole.
  std::string finish(int64_t size);
  // Bytes the thread had hashed when finish stopped it (for logs and tests).
  int64_t hashedBeforeFinish() const { return hashed_before_finish_; }
  // After finish: the descriptor the last bytes hashed were read from,
  // given up to the caller (-1 when there is none).
  int takeDescriptor();

 private:
  struct Context;
  void loop();
  // Hashes [hashed_, end) unless the epoch moved; false on a read error.
  bool hashUpTo(int64_t end);
  void restart();
  // The end of what may be hashed, and the plan's epoch: from the plan
  // until complete, then the completed size and the epoch the hash has.
  int64_t savedEnd();
  uint64_t currentEpoch();

  const std::string path_;
  const std::function<int64_t()> saved_prefix_;
  const std::atomic<uint64_t>* const epoch_;

  // Touched by the hashing thread only, and by finish after the join.
  Context* context_ = nullptr;
  int fd_ = -1;
  int64_t hashed_ = 0;
  uint64_t context_epoch_ = 0;
  bool failed_ = false;
  int64_t hashed_before_finish_ = 0;

  // Held while the plan is asked, so that complete ends those questions.
  std::mutex source_mutex_;
  int64_t complete_size_ = -1;

  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopping_ = false;
  bool wake_ = false;
  std::thread thread_;
};

// A finished download's MD5, handed over while the hash may still be
// reading the last bytes saved: the caller goes on (with the next
// download, say) and waits for the digest where it needs it.
class Md5InProgress {
 public:
  Md5InProgress(std::unique_ptr<StreamingMd5> md5, int64_t size) : md5_(std::move(md5)), size_(size) {}
  ~Md5InProgress();
  Md5InProgress(const Md5InProgress&) = delete;
  Md5InProgress& operator=(const Md5InProgress&) = delete;

  // Waits for the digest: lower-case hex, empty when the file could not be
  // read whole. The same answer on every call.
  std::string wait();
  // After wait: the descriptor the bytes hashed were read from, given up to
  // the caller (-1 when there is none or it was taken).
  int takeDescriptor();

 private:
  std::mutex mutex_;
  std::unique_ptr<StreamingMd5> md5_;
  const int64_t size_;
  bool done_ = false;
  std::string digest_;
  int fd_ = -1;
};

}  // namespace teemo
