/*
 * Gives result codes their printable names and implements the flag that a run's tasks wait on to
 * stop. set and reset change the flag with the mutex held and then notify; a woken waiter takes
 * the mutex back and looks at the flag again before it decides to return.
 */
#include "teemo/options.h"

namespace teemo {

// The names are string literals, so the pointer stays valid and is not to be freed. The switch is
// over an int, so compilers do not warn about an enumerator without a case; it would come out as
// UNKNOWN.
const char* GetResultString(int result) {
  switch (result) {
    case SUCCESSED:
      return "SUCCESSED";
    case UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case INVALID_URL:
      return "INVALID_URL";
    case INVALID_INDEX_FORMAT:
      return "INVALID_INDEX_FORMAT";
    case INVALID_TARGET_FILE_PATH:
      return "INVALID_TARGET_FILE_PATH";
    case INVALID_THREAD_NUM:
      return "INVALID_THREAD_NUM";
    case INVALID_HASH_POLICY:
      return "INVALID_HASH_POLICY";
    case INVALID_SLICE_POLICY:
      return "INVALID_SLICE_POLICY";
    case INVALID_NETWORK_CONN_TIMEOUT:
      return "INVALID_NETWORK_CONN_TIMEOUT";
    case INVALID_NETWORK_READ_TIMEOUT:
      return "INVALID_NETWORK_READ_TIMEOUT";
    case INVALID_FETCH_FILE_INFO_RETRY_TIMES:
      return "INVALID_FETCH_FILE_INFO_RETRY_TIMES";
    case ALREADY_DOWNLOADING:
      return "ALREADY_DOWNLOADING";
    case CANCELED:
      return "CANCELED";
    case RENAME_TMP_FILE_FAILED:
      return "RENAME_TMP_FILE_FAILED";
    case OPEN_INDEX_FILE_FAILED:
      return "OPEN_INDEX_FILE_FAILED";
    case TMP_FILE_EXPIRED:
      return "TMP_FILE_EXPIRED";
    case INIT_CURL_FAILED:
      return "INIT_CURL_FAILED";
    case INIT_CURL_MULTI_FAILED:
      return "INIT_CURL_MULTI_FAILED";
    case SET_CURL_OPTION_FAILED:
      return "SET_CURL_OPTION_FAILED";
    case ADD_CURL_HANDLE_FAILED:
      return "ADD_CURL_HANDLE_FAILED";
    case CREATE_TARGET_FILE_FAILED:
      return "CREATE_TARGET_FILE_FAILED";
    case CREATE_TMP_FILE_FAILED:
      return "CREATE_TMP_FILE_FAILED";
    case OPEN_TMP_FILE_FAILED:
      return "OPEN_TMP_FILE_FAILED";
    case URL_DIFFERENT:
      return "URL_DIFFERENT";
    case TMP_FILE_SIZE_ERROR:
      return "TMP_FILE_SIZE_ERROR";
    case TMP_FILE_CANNOT_RW:
      return "TMP_FILE_CANNOT_RW";
    case FLUSH_TMP_FILE_FAILED:
      return "FLUSH_TMP_FILE_FAILED";
    case UPDATE_INDEX_FILE_FAILED:
      return "UPDATE_INDEX_FILE_FAILED";
    case SLICE_DOWNLOAD_FAILED:
      return "SLICE_DOWNLOAD_FAILED";
    case HASH_VERIFY_NOT_PASS:
      return "HASH_VERIFY_NOT_PASS";
    case CALCULATE_HASH_FAILED:
      return "CALCULATE_HASH_FAILED";
    case FETCH_FILE_INFO_FAILED:
      return "FETCH_FILE_INFO_FAILED";
    case REDIRECT_URL_DIFFERENT:
      return "REDIRECT_URL_DIFFERENT";
    case NOT_CLEARLY_RESULT:
      return "NOT_CLEARLY_RESULT";
  }
  return "UNKNOWN";
}

Event::Event(bool set) : set_(set) {}

void Event::set() {
  {
    // Without the mutex the change could fall between a waiter's look at the flag and its sleep,
    // and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  cond_.notify_all();
}

void Event::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
  }
  // Waiters woken here find the flag false and go on waiting. One that set has woken but that has
  // not yet taken the mutex back misses that set.
  cond_.notify_all();
}

bool Event::isSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool Event::wait(int32_t millseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (set_) return true;
  if (millseconds < 0) {
    cond_.wait(lock, [this] { return set_; });
    return true;
  }
  // A fixed deadline keeps early wake-ups from stretching the wait: wait(500) woken by reset after
  // 200 ms sleeps only the remaining 300. The steady clock ignores changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millseconds);
  cond_.wait_until(lock, deadline, [this] { return set_; });
  return set_;
}

}  // namespace teemo
