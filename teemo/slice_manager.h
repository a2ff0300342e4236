// The slice plan of one download run, its temporary file (the target path
// with ".teemo" appended) and its resume index (the target path with
// ".efdindex" appended): loading an earlier download, cutting a fresh plan,
// flushing, the completion check and the final rename.
//
// Index file: the 29 bytes "TEEMO:EASY-FILE-DOWNLOAD(2.0)" and then one
// compact JSON object with sorted keys: "content_id" (only when the run had
// one, Options::content_id), "content_md5", "file_size", "redirect_url",
// "slices" (objects with "begin", "capacity", "end", "index"),
// "target_tmp_file_path", "update_time", "url". An index is used only when
// it names this target's own temporary file, lists at least one slice, its
// slices cover the file from its first to its last byte, and its content
// identity, when both it and the run have one, is the run's.
//
// The index is written through a temporary sibling ("<index>.tmp<number>",
// platform::fs::WriteFileAtomic); a process killed between the two leaves
// the sibling behind. Opening the index, and removing it at the end of a
// finished download, remove such siblings that no writer holds
// (platform::fs::RemoveWriteLeftovers).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/ca_bundle.h"
#include "teemo/options.h"
#include "teemo/slice.h"
#include "teemo/streaming_md5.h"
#include "teemo/target_file.h"

namespace teemo {

inline constexpr char kIndexMagic[] = "TEEMO:EASY-FILE-DOWNLOAD(2.0)";
inline constexpr size_t kIndexMagicSize = 29;
// Files up to this size are one slice; larger ones are cut in kSliceSize.
inline constexpr int64_t kSingleSliceMaxSize = 15728640;
inline constexpr int64_t kSliceSize = 10485760;

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  // options must outlive the manager; its target_file_path is absolute.
  SliceManager(Options* options, const std::string& redirect_url);
  virtual ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  // SUCCESSED when the index describes this very download and it can go
  // on; any other code means start afresh (the code says why).
  Result loadExistSlice(int64_t cur_file_size, const std::string& cur_content_md5);
  // A fresh plan and a fresh temporary file of fileSize() bytes.
  Result makeSlices(bool accept_ranges);
  bool flushAllSlices();
  // Saved plus buffered bytes of every slice.
  int64_t totalDownloaded() const;
  // End of the bytes saved to the file without a gap from offset 0.
  int64_t savedPrefix() const;
  // Saved bytes may be written again (a slice dropped its progress).
  void noteDiscard() { epoch_.fetch_add(1); }
  // With the options' md5_functor: hashes the file while it fills (from
  // the plan's saved prefix); finish hands the digest over.
  void startStreamingMd5();
  Result checkAllSliceCompleted(bool check_hash);
  // Stops every slice, writes the index and, when everything is there,
  // renames the temporary file to the target and deletes the index.
  Result finish(bool need_check_completed, CURLM* multi);
  bool updateIndexFile();

  Options* options() const { return options_; }
  const std::string& redirectUrl() const { return redirect_url_; }
  int64_t fileSize() const { return file_size_.load(); }
  void setFileSize(int64_t size) { file_size_ = size; }
  const std::string& contentMd5() const { return content_md5_; }
  void setContentMd5(const std::string& md5) { content_md5_ = md5; }
  const std::string& indexFilePath() const { return index_file_path_; }
  std::string tmpFilePath() const;
  // Extra CA certificates of the options, read once at construction.
  const std::shared_ptr<const platform::ca_bundle::Bundle>& caBundle() const { return ca_bundle_; }

  // Memory for a slice's buffer of size bytes: the smallest buffer that an
  // ended slice of this run gave back and that is large enough (its pages
  // are touched already, a fresh buffer faults on each of them), else a new
  // one; null when none can be had. *capacity is the block's real size.
  SliceBuffer takeBuffer(int64_t size, int64_t* capacity);
  // Keeps an ended slice's buffer for the next ones, as long as the kept
  // buffers stay within the options' disk_cache_size; frees it otherwise.
  void returnBuffer(SliceBuffer buffer, int64_t capacity);

  // The plan. Only the run's own thread changes it (through makeSlices,
  // loadExistSlice and clearSlices, which hold the plan's lock); other
  // threads read it only through totalDownloaded.
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  const std::vector<std::shared_ptr<Slice>>& slices() const { return slices_; }
  void clearSlices();
  std::shared_ptr<TargetFile> targetFile() const;
  // Drops the temporary file (flushing and closing it).
  void releaseTargetFile();

 private:
  Result checkHash();
  // Removes the temporary siblings that index writers killed before their
  // rename left behind.
  void removeIndexLeftovers() const;

  std::string redirect_url_;
  std::atomic<int64_t> file_size_{0};
  std::string content_md5_;
  std::string index_file_path_;
  mutable std::mutex slices_mutex_;
  std::vector<std::shared_ptr<Slice>> slices_;
  mutable std::mutex target_mutex_;
  std::shared_ptr<TargetFile> target_file_;
  Options* options_;
  std::shared_ptr<const platform::ca_bundle::Bundle> ca_bundle_;
  std::mutex spare_mutex_;
  std::vector<std::pair<int64_t, SliceBuffer>> spare_buffers_;  // (capacity, block)
  int64_t spare_bytes_ = 0;
  // Moves whenever saved bytes may be written again: a slice's discard or
  // a fresh plan. The streaming MD5 starts over when it moves.
  std::atomic<uint64_t> epoch_{0};
  std::unique_ptr<StreamingMd5> streaming_md5_;
};

}  // namespace teemo
