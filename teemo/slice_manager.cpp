/*
 * Cuts a download into slices over one temporary file, keeps the plan in a JSON index so that it
 * can be resumed, and moves the finished file to its target. A run gets its plan from
 * loadExistSlice or from makeSlices; both pass shared_from_this() to the slices, so a shared_ptr
 * must own the manager. finish then stops the slices, writes the index, checks the result, renames
 * the file and removes the index, in that order. The plan, the target file and the spare buffers
 * have a mutex each.
 */
#include "teemo/slice_manager.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "teemo/file_hash.h"
#include "teemo/file_util.h"
#include "teemo/tls.h"

namespace teemo {

namespace {

constexpr uint64_t kMaxIndexBytes = 64u << 20;

// One entry of the index's slice list, held as plain numbers until ValidPlan has accepted the
// whole list.
struct IndexSlice {
  int32_t index;
  int64_t begin;
  int64_t end;
  int64_t capacity;
};

// A missing key or a value of another type gives false and leaves value as it was; 5.0 is refused
// too, since the parser holds it as a float.
bool GetInt(const nlohmann::json& object, const char* key, int64_t& value) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  value = it->get<int64_t>();
  return true;
}

bool GetString(const nlohmann::json& object, const char* key, std::string& value) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

// The slices must cover the file from byte 0 to its last byte without gap
// or overlap (one slice without end when the size is unknown or ranges are
// refused), and no slice may claim more saved bytes than it holds.
bool ValidPlan(const std::vector<IndexSlice>& plan, int64_t file_size) {
  if (plan.empty()) return false;
  // A slice without end is accepted only alone: in the loop below its end of -1 would fail s.end <
  // s.begin.
  if (plan.size() == 1 && plan[0].end == -1) {
    return plan[0].begin == 0 && plan[0].capacity >= 0 && (file_size < 0 || plan[0].capacity <= file_size);
  }
  if (file_size <= 0) return false;
  int64_t next = 0;
  for (const IndexSlice& s : plan) {
    // Slices must be listed in file order. For 100 bytes, 0-49 and 50-99 move next from 0 to 50 to
    // 100 and pass; 0-49 and 60-99 fail because 60 is not 50. Since begin equals next and end is
    // below file_size here, the sums that follow cannot overflow.
    if (s.begin != next || s.end < s.begin || s.end >= file_size) return false;
    if (s.capacity < 0 || s.capacity > s.end - s.begin + 1) return false;
    next = s.end + 1;
  }
  return next == file_size;
}

}  // namespace

// Null options leave index_file_path_ empty, which loadExistSlice and updateIndexFile answer with
// a failure.
SliceManager::SliceManager(Options* options, const std::string& redirect_url)
    : redirect_url_(redirect_url), options_(options) {
  if (options_ != nullptr) {
    const std::string& target = options_->target_file_path;
    const std::string dir = GetDirectory(target);
    const size_t slash = target.rfind('\\');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    index_file_path_ = dir;
    if (!dir.empty() && dir.back() != '\\') index_file_path_ += '\\';
    index_file_path_ += name + ".efdindex";
    ca_bundle_ = LoadCaBundle(*options_);
  }
}

SliceManager::~SliceManager() = default;

// The block handed out may be larger than asked; *capacity must go back with it to returnBuffer,
// so that spare_bytes_ adds up. It is 0 when the result is null.
SliceBuffer SliceManager::takeBuffer(int64_t size, int64_t* capacity) {
  *capacity = 0;
  if (size <= 0) return SliceBuffer(nullptr, UnmapBuffer{});
  {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    auto best = spare_buffers_.end();
    for (auto it = spare_buffers_.begin(); it != spare_buffers_.end(); ++it) {
      // Best fit: with spares of 4, 6 and 8 MiB, a request for 5 MiB takes the one of 6 and leaves
      // the 8 for a larger request.
      if (it->first >= size && (best == spare_buffers_.end() || it->first < best->first)) best = it;
    }
    if (best != spare_buffers_.end()) {
      SliceBuffer buffer = std::move(best->second);
      *capacity = best->first;
      // The size is read from the entry before erase, which invalidates best.
      spare_bytes_ -= best->first;
      spare_buffers_.erase(best);
      return buffer;
    }
  }
  // Mapped outside the lock, so other threads can take or return spares meanwhile.
  SliceBuffer buffer = AllocateSliceBuffer(size);
  if (buffer) *capacity = size;
  return buffer;
}

void SliceManager::returnBuffer(SliceBuffer buffer, int64_t capacity) {
  if (!buffer || capacity <= 0) return;
  const int64_t limit = options_ != nullptr ? options_->disk_cache_size : 0;
  std::lock_guard<std::mutex> lock(spare_mutex_);
  // With a limit of 20 MiB and 16 kept, a block of 8 would make 24 and is dropped. buffer is a
  // parameter, so it is unmapped after the lock is released. Null options give a limit of 0, and
  // nothing is kept.
  if (spare_bytes_ + capacity > limit) return;  // freed here
  spare_bytes_ += capacity;
  spare_buffers_.emplace_back(capacity, std::move(buffer));
}

std::string SliceManager::tmpFilePath() const {
  return options_ == nullptr ? std::string() : options_->target_file_path + ".teemo";
}

// The returned copy keeps the TargetFile object alive without the lock, but releaseTargetFile may
// still close it while the caller holds it.
std::shared_ptr<TargetFile> SliceManager::targetFile() const {
  std::lock_guard<std::mutex> lock(target_mutex_);
  return target_file_;
}

void SliceManager::releaseTargetFile() {
  std::shared_ptr<TargetFile> old;
  {
    std::lock_guard<std::mutex> lock(target_mutex_);
    old.swap(target_file_);
  }
  // Closed after the lock is released, so callers of targetFile() do not wait for it.
  if (old) old->close();
}

void SliceManager::removeIndexLeftovers() const {
  platform::fs::RemoveWriteLeftovers(base::Utf8ToWide(index_file_path_));
}

// The index is read into locals and checked step by step; slices_ and target_file_ are replaced
// only after the last check, so a refused index leaves the current plan in place. The files on
// disk may already have been set aside by then.
Result SliceManager::loadExistSlice(int64_t cur_file_size, const std::string& cur_content_md5) {
  if (options_ == nullptr || index_file_path_.empty()) return OPEN_INDEX_FILE_FAILED;
  removeIndexLeftovers();
  // An index or a temporary file another user may change is never resumed:
  // the download would go on in that user's file and hand it over as its
  // result. Both are set aside and the download starts afresh.
  if (!SetAsideUnlessOwn(index_file_path_) || !SetAsideUnlessOwn(tmpFilePath())) return TMP_FILE_CANNOT_RW;
  std::string raw;
  if (!platform::fs::ReadFile(base::Utf8ToWide(index_file_path_), &raw, kMaxIndexBytes)) {
    return OPEN_INDEX_FILE_FAILED;
  }
  if (raw.size() < kIndexMagicSize || std::memcmp(raw.data(), kIndexMagic, kIndexMagicSize) != 0) {
    return INVALID_INDEX_FORMAT;
  }
  std::string_view body(raw);
  body.remove_prefix(kIndexMagicSize);
  // The JSON ends at the first NUL byte if there is one; otherwise find gives npos and the whole
  // rest is kept.
  body = body.substr(0, body.find('\0'));

  // The false turns exceptions off: broken JSON comes back as a discarded value, tested on the
  // next line.
  nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return INVALID_INDEX_FORMAT;

  int64_t update_time = 0, file_size = 0;
  std::string content_md5, tmp_path, url, redirect_url;
  if (!GetInt(root, "update_time", update_time)) return INVALID_INDEX_FORMAT;
  // A negative limit turns the age check off. With 3600, an index 3600 seconds old still passes
  // and one of 3601 is expired.
  if (options_->tmp_file_expired_time >= 0 &&
      static_cast<int64_t>(std::time(nullptr)) - update_time > options_->tmp_file_expired_time) {
    return TMP_FILE_EXPIRED;
  }
  if (!GetInt(root, "file_size", file_size)) return INVALID_INDEX_FORMAT;
  if (file_size != cur_file_size) return TMP_FILE_EXPIRED;
  if (!GetString(root, "content_md5", content_md5)) return INVALID_INDEX_FORMAT;
  if (options_->content_md5_check && !IsEqualIgnoreCase(content_md5, cur_content_md5)) {
    return TMP_FILE_EXPIRED;
  }
  // Other content under the same address and size: the saved bytes are not
  // part of it. Without an identity on either side nothing is known here.
  if (const auto id = root.find("content_id"); id != root.end()) {
    if (!id->is_string()) return INVALID_INDEX_FORMAT;
    const std::string& stored = id->get_ref<const std::string&>();
    if (!stored.empty() && !options_->content_id.empty() && stored != options_->content_id) return TMP_FILE_EXPIRED;
  }
  if (!GetString(root, "target_tmp_file_path", tmp_path)) return INVALID_INDEX_FORMAT;
  if (tmp_path.empty()) return TMP_FILE_CANNOT_RW;
  // The index never chooses which file is written: only this target's own
  // temporary file is accepted.
  if (tmp_path != tmpFilePath()) return INVALID_INDEX_FORMAT;
  // The mode rb+ opens an existing file for reading and writing without creating or emptying it,
  // so a missing temporary file ends the resume here.
  if (!OpenFile(tmp_path, "rb+")) return TMP_FILE_CANNOT_RW;
  auto target = std::make_shared<TargetFile>(tmp_path);
  if (!target->open()) return OPEN_TMP_FILE_FAILED;
  if (target->size() != cur_file_size) return TMP_FILE_SIZE_ERROR;
  if (!GetString(root, "url", url)) return INVALID_INDEX_FORMAT;
  if (url != options_->url) return URL_DIFFERENT;
  if (!GetString(root, "redirect_url", redirect_url)) return INVALID_INDEX_FORMAT;
  if (options_->redirect_url_check && redirect_url != redirect_url_) return REDIRECT_URL_DIFFERENT;

  std::vector<IndexSlice> plan;
  const auto slices = root.find("slices");
  if (slices == root.end() || !slices->is_array()) return INVALID_INDEX_FORMAT;
  for (const auto& item : *slices) {
    if (!item.is_object()) return INVALID_INDEX_FORMAT;
    int64_t index = 0, begin = 0, end = 0, capacity = 0;
    // The index is range checked as 64 bits because the cast below would otherwise change a larger
    // number silently.
    if (!GetInt(item, "index", index) || !GetInt(item, "begin", begin) || !GetInt(item, "end", end) ||
        !GetInt(item, "capacity", capacity) || index < INT32_MIN || index > INT32_MAX) {
      return INVALID_INDEX_FORMAT;
    }
    plan.push_back({static_cast<int32_t>(index), begin, end, capacity});
  }
  if (!ValidPlan(plan, cur_file_size)) return INVALID_INDEX_FORMAT;

  std::vector<std::shared_ptr<Slice>> loaded;
  for (const IndexSlice& s : plan) {
    loaded.push_back(std::make_shared<Slice>(s.index, s.begin, s.end, s.capacity, shared_from_this()));
  }
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    slices_.swap(loaded);
  }
  {
    std::lock_guard<std::mutex> lock(target_mutex_);
    target_file_ = std::move(target);
  }
  content_md5_ = cur_content_md5;
  file_size_ = cur_file_size;
  return SUCCESSED;
}

// Slices are built with a shared_ptr to this manager, so a plan left in place can keep the manager
// alive.
void SliceManager::clearSlices() {
  std::vector<std::shared_ptr<Slice>> old;
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    // The epoch moves before the plan is emptied and under the same lock, so whoever sees the
    // shorter savedPrefix can also see the new epoch. The old slices are destroyed after the lock
    // is released.
    noteDiscard();
    old.swap(slices_);
  }
}

// The old slices and the old target file go first, then the old index, and only then is the
// temporary file created anew. A failure on the way leaves an empty plan.
Result SliceManager::makeSlices(bool accept_ranges) {
  clearSlices();
  if (options_ == nullptr) return CREATE_TARGET_FILE_FAILED;
  releaseTargetFile();
  // The fresh plan takes the temporary file over. An index left by the
  // download it replaces would count bytes this plan overwrites, so a later
  // run of that download must not find it.
  if (!index_file_path_.empty()) {
    const std::u16string index = base::Utf8ToWide(index_file_path_);
    // What is no file (a folder with entries, say) is kept aside instead:
    // left there, it would refuse every later download of the file.
    if (!platform::fs::Remove(index) && platform::fs::Exists(index) && !platform::fs::SetAsideKeepingOne(index)) {
      return CREATE_TARGET_FILE_FAILED;
    }
  }
  auto target = std::make_shared<TargetFile>(tmpFilePath());
  const int64_t size = file_size_.load();
  if (!target->create(size)) return CREATE_TARGET_FILE_FAILED;
  {
    std::lock_guard<std::mutex> lock(target_mutex_);
    target_file_ = std::move(target);
  }
  std::vector<std::shared_ptr<Slice>> plan;
  if (size > 0 && accept_ranges) {
    // 15728640 bytes stay one slice. One byte more gives 0-10485759 and 10485760-15728640, the
    // second cut short by the min below to 5242881 bytes.
    const int64_t slice_size = size <= kSingleSliceMaxSize ? size : kSliceSize;
    int32_t index = 1;
    for (int64_t begin = 0; begin < size; begin += slice_size) {
      const int64_t end = std::min(begin + slice_size - 1, size - 1);
      plan.push_back(std::make_shared<Slice>(index++, begin, end, 0, shared_from_this()));
    }
  } else {
    // Taken for an unknown size, an empty file or a server without ranges. This slice has index 0,
    // while ranged slices count from 1.
    plan.push_back(std::make_shared<Slice>(0, 0, -1, 0, shared_from_this()));
  }
  std::lock_guard<std::mutex> lock(slices_mutex_);
  slices_.swap(plan);
  return SUCCESSED;
}

bool SliceManager::flushAllSlices() {
  bool ok = true;
  // Goes on after a failure so that the other slices still get their bytes saved. The plan is read
  // without its lock, so this belongs on the run's own thread.
  for (const auto& slice : slices_) {
    if (!slice->flushToDisk()) ok = false;
  }
  return ok;
}

int64_t SliceManager::totalDownloaded() const {
  std::lock_guard<std::mutex> lock(slices_mutex_);
  int64_t total = 0;
  for (const auto& slice : slices_) total += slice->capacity() + slice->buffered();
  return total;
}

int64_t SliceManager::savedPrefix() const {
  std::vector<std::pair<int64_t, int64_t>> saved;  // begin, capacity
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    for (const auto& slice : slices_) saved.emplace_back(slice->begin(), slice->capacity());
  }
  // Slices saved as (0, 100), (100, 40) and (200, 50) move end to 100 and then 140; the gap before
  // 200 stops the walk and the result is 140. Buffered bytes do not count, as they are not in the
  // file yet.
  std::sort(saved.begin(), saved.end());
  int64_t end = 0;
  for (const auto& [begin, capacity] : saved) {
    if (begin > end) break;
    end = std::max(end, begin + capacity);
  }
  return end;
}

void SliceManager::startStreamingMd5() {
  // A second call keeps the hasher that is already running.
  if (options_ == nullptr || !options_->md5_functor || streaming_md5_) return;
  // The callback and the epoch pointer refer to this manager and are valid only while it lives.
  streaming_md5_ = std::make_unique<StreamingMd5>(
      tmpFilePath(), [this] { return savedPrefix(); }, &epoch_);
  streaming_md5_->start();
}

Result SliceManager::checkAllSliceCompleted(bool check_hash) {
  const int64_t size = file_size_.load();
  Result result = SUCCESSED;
  if (size < 0) {
    // Without a size the byte count proves nothing; only a matching hash below turns this result
    // into SUCCESSED.
    result = NOT_CLEARLY_RESULT;
  } else if (totalDownloaded() != size) {
    return SLICE_DOWNLOAD_FAILED;
  }
  if (!check_hash || options_ == nullptr) return result;
  // Policy 0 checks the hash whatever the size, policy 1 only when the size is unknown, and other
  // values skip it.
  const bool policy = options_->hash_verify_policy == 0 || (options_->hash_verify_policy == 1 && size < 0);
  const bool wanted = !options_->hash_value.empty() || (!content_md5_.empty() && options_->content_md5_check);
  if (!policy || !wanted) return result;
  return checkHash();
}

// A hash_value in the options wins over the content MD5, which is then not compared.
Result SliceManager::checkHash() {
  std::shared_ptr<TargetFile> target = targetFile();
  const bool by_hash_value = !options_->hash_value.empty();
  if (by_hash_value && !target) return NOT_CLEARLY_RESULT;
  const int type = by_hash_value ? options_->hash_type : MD5;
  const std::string& expected = by_hash_value ? options_->hash_value : content_md5_;
  std::string hash;
  int rc;
  if (target) {
    // Held for the whole hash, so that users of the same File who take this mutex cannot move its
    // position in between.
    std::lock_guard<std::recursive_mutex> lock(target->mutex());
    File* file = target->file();
    rc = file != nullptr ? GetFileHash(type, file, options_, hash) : GetFileHash(type, target->path(), options_, hash);
  } else {
    rc = GetFileHash(type, tmpFilePath(), options_, hash);
  }
  if (rc != SUCCESSED) {
    if (options_->verbose_functor) options_->verbose_functor("Calculate temp file hash failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  if (options_->verbose_functor) options_->verbose_functor("Temp file hash: " + hash + ".\n");
  return IsEqualIgnoreCase(hash, expected) ? SUCCESSED : HASH_VERIFY_NOT_PASS;
}

// Stopping comes first because it flushes or drops each slice's bytes and so settles the
// capacities that the index records. A failing slice does not keep the others from being stopped;
// the last failure is returned.
Result SliceManager::finish(bool need_check_completed, CURLM* multi) {
  Result stop_result = SUCCESSED;
  for (const auto& slice : slices_) {
    const Result r = slice->stop(multi);
    if (r != SUCCESSED) stop_result = r;
  }
  // Written before any of the returns below, so a run that ends early leaves an index to resume
  // from.
  updateIndexFile();
  if (stop_result != SUCCESSED) return stop_result;
  if (need_check_completed) {
    const Result r = checkAllSliceCompleted(true);
    if (r != SUCCESSED) return r;
  }
  // Every byte is saved now, and the hash goes on with what it has not
  // reached yet while the file is moved and the caller carries on.
  std::shared_ptr<Md5InProgress> md5;
  if (streaming_md5_) {
    const int64_t size = file_size_.load();
    streaming_md5_->complete(size);
    // The move leaves streaming_md5_ null. If the rename fails, md5 is dropped on return and the
    // functor is not called.
    md5 = std::make_shared<Md5InProgress>(std::move(streaming_md5_), size);
  }
  std::shared_ptr<TargetFile> target = targetFile();
  if (!target || options_ == nullptr || !target->renameTo(options_->target_file_path)) {
    return RENAME_TMP_FILE_FAILED;
  }
  if (!index_file_path_.empty()) {
    // Only after the rename: until then the index is what makes the temporary file resumable. One
    // left behind by a kill in between is refused later, as its temporary file is gone.
    platform::fs::Remove(base::Utf8ToWide(index_file_path_));
    removeIndexLeftovers();
  }
  if (md5 && options_->md5_functor) options_->md5_functor(std::move(md5));
  return SUCCESSED;
}

bool SliceManager::updateIndexFile() {
  if (index_file_path_.empty() || options_ == nullptr) return false;
  // The saved counts written below must not outrun the data on disk: when
  // the data cannot be made durable the older index stays.
  if (std::shared_ptr<TargetFile> target = targetFile()) {
    if (!target->sync()) return false;
  }
  nlohmann::json slices = nlohmann::json::array();
  // Only capacity is recorded. Bytes still buffered are left out and would be fetched again after
  // a resume.
  for (const auto& slice : slices_) {
    slices.push_back(
        {{"begin", slice->begin()}, {"capacity", slice->capacity()}, {"end", slice->end()}, {"index", slice->index()}});
  }
  nlohmann::json root = {
      {"content_md5", content_md5_},
      {"file_size", file_size_.load()},
      {"redirect_url", redirect_url_},
      {"slices", std::move(slices)},
      {"target_tmp_file_path", tmpFilePath()},
      {"update_time", static_cast<int64_t>(std::time(nullptr))},
      {"url", options_->url},
  };
  if (!options_->content_id.empty()) root["content_id"] = options_->content_id;
  // The explicit size keeps the literal's closing NUL out; loading would take it for the end of
  // the JSON.
  std::string text(kIndexMagic, kIndexMagicSize);
  // Invalid UTF-8 is replaced instead of making dump throw. A url or path changed that way no
  // longer matches on loading, and the download starts afresh.
  text += root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return platform::fs::WriteFileAtomic(base::Utf8ToWide(index_file_path_), text);
}

}  // namespace teemo
