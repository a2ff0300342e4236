// Records shared by every piece of the downloader and seen by its callers:
// settings, result codes, run state, the stop event and the callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace teemo {

enum Result : int {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_INDEX_FORMAT = 3,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  INVALID_HASH_POLICY = 6,
  INVALID_SLICE_POLICY = 7,
  INVALID_NETWORK_CONN_TIMEOUT = 8,
  INVALID_NETWORK_READ_TIMEOUT = 9,
  INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
  ALREADY_DOWNLOADING = 11,
  CANCELED = 12,
  RENAME_TMP_FILE_FAILED = 13,
  OPEN_INDEX_FILE_FAILED = 14,
  TMP_FILE_EXPIRED = 15,
  INIT_CURL_FAILED = 16,
  INIT_CURL_MULTI_FAILED = 17,
  SET_CURL_OPTION_FAILED = 18,
  ADD_CURL_HANDLE_FAILED = 19,
  CREATE_TARGET_FILE_FAILED = 20,
  CREATE_TMP_FILE_FAILED = 21,
  OPEN_TMP_FILE_FAILED = 22,
  URL_DIFFERENT = 23,
  TMP_FILE_SIZE_ERROR = 24,
  TMP_FILE_CANNOT_RW = 25,
  FLUSH_TMP_FILE_FAILED = 26,
  UPDATE_INDEX_FILE_FAILED = 27,
  SLICE_DOWNLOAD_FAILED = 28,
  HASH_VERIFY_NOT_PASS = 29,
  CALCULATE_HASH_FAILED = 30,
  FETCH_FILE_INFO_FAILED = 31,
  REDIRECT_URL_DIFFERENT = 32,
  NOT_CLEARLY_RESULT = 33,
};

// Short name of a result, for logs and test messages.
const char* GetResultString(int result);

enum class DownloadState : int32_t { Stopped = 0, Downloading = 1, Paused = 2 };

enum HashType : int32_t { MD5 = 0, CRC32 = 1, SHA1 = 2, SHA256 = 3 };

// A flag with a mutex and a condition variable. set and reset wake every
// waiter; wait returns the flag's value at the end of the wait.
class Event {
 public:
  explicit Event(bool set = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  bool isSet();
  // Waits until the flag is set or the time is up; returns at once when it
  // is already set. Negative milliseconds wait without limit.
  bool wait(int32_t millseconds);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_;
};

using ResultFunctor = std::function<void(Result)>;
// (total size of the file, -1 when unknown; bytes saved or buffered so far)
using ProgressFunctor = std::function<void(int64_t, int64_t)>;
// bytes received since the previous call
using RealtimeSpeedFunctor = std::function<void(int64_t)>;
using VerboseFunctor = std::function<void(const std::string&)>;

// Why a transfer of a run failed, in one line for the caller's log (the
// text holds what the server sent, unescaped).
struct Fault {
  enum Kind {
    // A redirect to another scheme, or from https to plain http: the run
    // ends with INVALID_URL and no retry makes it acceptable.
    kRefusedRedirect,
    // A transfer stayed under the speed floor for a whole window.
    kUnderSpeedFloor,
  };
  Kind kind;
  std::string text;
};
// Called on the run's task, before the result; at most once per kind and run.
using FaultFunctor = std::function<void(const Fault&)>;
class Md5InProgress;
// The finished file's MD5, computed while it downloaded, handed over once
// the file is at the target path and before the result, while the hash may
// still be reading the last bytes saved (Md5InProgress::wait gives it), so
// that the caller can go on meanwhile. Its descriptor is the one the bytes
// were read from: the file now at the target path, unless the move to it
// had to copy.
using Md5Functor = std::function<void(std::shared_ptr<Md5InProgress> md5)>;

struct Options {
  bool redirect_url_check = true;
  bool content_md5_check = false;
  bool use_head_method = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 20971520;  // 20 MiB
  int32_t max_speed = -1;
  // The speed floor: a slice's transfer that receives fewer than
  // min_speed bytes per second over a whole window of min_speed_window_ms
  // (its paused time not counted) has stalled and fails like a broken
  // one. 0 or less for none.
  int32_t min_speed = 1024;
  int32_t min_speed_window_ms = 30000;
  int32_t tmp_file_expired_time = -1;
  int32_t fetch_file_info_retry = 1;
  int32_t network_conn_timeout = 3000;
  int32_t slice_max_failed_times = 3;
  int32_t slice_policy = 0;
  int64_t slice_policy_value = 0;
  int32_t hash_verify_policy = 0;
  int32_t hash_type = MD5;
  std::string hash_value;
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  RealtimeSpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;
  FaultFunctor fault_functor;
  // When set, the run hashes the file while its bytes arrive and, once the
  // finished file is in place, hands over its MD5 before the result. A
  // digest that could not be had is empty (the caller reads the file).
  Md5Functor md5_functor;
  std::unique_ptr<Event> stop_event = std::make_unique<Event>(true);
  Event* user_stop_event = nullptr;
  // Absolute path of the finished file, Windows form (UTF-8); host paths
  // are reached through their Z: form. Only platform::fs opens it.
  std::string url;
  std::string target_file_path;
  // What the caller knows the content to be (the MD5 that its component
  // list gives, say); empty when it knows nothing. It is kept in the resume
  // index, and an index kept under another identity is not resumed: the
  // download starts over, since the bytes under the same address and size
  // have changed. An index without one (written before identities were
  // kept), or a run without one, is judged by the other rules alone.
  std::string content_id;
  std::map<std::string, std::string> request_headers;
  std::string proxy;
  int32_t uncompleted_slice_save_policy = 0;
  // Extra PEM bundle of CA certificates trusted besides the system store
  // (same path form as target_file_path); empty for none. Every HTTPS
  // transfer of the downloader verifies the peer and its host name.
  std::string ca_bundle_path;
  // Longest time of one file-information request in milliseconds, so that a
  // server that accepts the connection and then stays silent cannot hold
  // the run; 0 for no limit.
  int32_t fetch_file_info_timeout = 30000;
};

}  // namespace teemo
