// The SDK's own log, apart from the installer's: "farsel_report.log" in the
// running executable's folder (or, when that folder is not writable, in
// $XDG_STATE_HOME/Corvane/farsel), appended across runs and moved to
// "farsel_report.log.bak" once it passes 8 MiB.
//
// A statement reads
//   FARSEL_LOG(Farsel::kInfo) << "sdk init debug:" << (debug ? "true" : "false");
// It is written only while the log is on (see SetLogOff), the log has not
// been shut down, and its level is at least the minimum level. The process
// log and its writer thread come into being with the first statement that
// passes; callers only queue, one writer thread formats and writes in
// batches.
//
// Lines: "YYYY-MM-DD hh:mm:ss:mmm [tid=T][Level][file.cpp:Func@:line] text"
// (local time, kernel thread id, the source file's base name, the function's
// qualified name). The writer is stopped only by ShutdownLog (the SDK's
// shutdown calls it), which writes what is queued and the " End..." line
// and joins the thread; a process that never calls it just loses the lines of
// its last moments.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "farsel_sdk/src/report/farsel_client.h"

namespace Farsel {

// The process-wide switches. The log starts on with minimum level 0; the
// SDK's start-up switches it off unless debugging, SetLogLevel turns it back
// on with a minimum level.
void SetLogOff(bool off);
void SetMinLogLevel(int32_t level);
// Whether a statement of this level is written now.
bool IsLogged(int32_t level);
// Whether appends to a statement still do anything (the log is on and not
// shut down); the level is judged only when the statement ends.
bool IsLogActive();

// "Info" for levels 0 and 1, "Warn" for 2, "Error" for 3 (and above).
const char* LevelName(int32_t level);

// A moment in local time, with the milliseconds since 1970 (UTC).
struct LogTime {
  int year = 0, month = 0, weekday = 0, day = 0, year_day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int64_t unix_ms = 0;

  static LogTime Now();
  static LogTime FromUnixMs(int64_t unix_ms);
};

// "%04d-%02d-%02d %02d:%02d:%02d:%03d".
std::string FormatLogTime(const LogTime& time);

// The qualified name of a function from the compiler's full signature:
// "static void FarselClient::InitSDK(const FarselConfig&)" gives
// "FarselClient::InitSDK"; a lambda gives the function it is written in.
std::string QualifiedFunctionName(std::string_view signature);

// The thread id the log prints: the kernel's id of the calling thread.
uint32_t CurrentThreadId();

class Logger {
 public:
  static constexpr uint64_t kRotateBytes = 8 * 1024 * 1024;

  // The process log, started on first use (see the header comment).
  static Logger& GetInstance();

  // A log of its own on `path`, rotated when it grows past rotate_bytes.
  // Nothing happens until Start. The destructor shuts it down.
  explicit Logger(std::string path, uint64_t rotate_bytes = kRotateBytes);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts the writer and queues the first line, "Start...". Once only.
  void Start();
  // Queues one line; returns at once. Dropped after Shutdown.
  void Log(int32_t level, std::string_view file, std::string_view function, int line, uint32_t thread_id,
           std::string_view text);
  // Writes what is queued and the end line, closes the file and joins the
  // writer. Safe to call more than once; not from the writer itself.
  void Shutdown();

  const std::string& path() const { return path_; }

  // The file the process log uses for an executable at exe_path: beside it
  // when its folder is writable, else in the XDG state folder (made when
  // missing); empty when neither can be had.
  static std::string ChooseLogPath(const std::string& exe_path);
  // Tests only: the path the process log will use, instead of the one
  // ChooseLogPath gives. Must come before the first statement.
  static void SetProcessLogPathForTesting(std::string path);

 private:
  struct Record {
    int32_t level;
    std::string file;
    std::string function;
    int line;
    uint32_t thread_id;
    std::string text;
    LogTime time;
  };

  void WriterLoop();
  void WriteRecords(const std::vector<Record>& records);
  void WriteText(const std::string& text);
  void OpenFile(bool truncate);
  void CloseFile();
  uint64_t FileSize() const;
  void Rotate();

  const std::string path_;
  const uint64_t rotate_bytes_;
  std::once_flag start_once_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::vector<Record> queue_;
  bool stop_ = false;
  std::thread writer_;
  int fd_ = -1;  // owned by the writer thread
};

// Stops the process log if it was ever started (see the header comment) and
// drops every later statement.
void ShutdownLog();

// One statement. Appends convert their text to valid UTF-8 (malformed bytes
// become U+FFFD); each append does nothing while the log is off or shut down.
// The statement is queued when it ends, if its level is logged then.
class LogStream {
 public:
  // file and signature as __FILE__ and __PRETTY_FUNCTION__ give them (kept
  // by pointer: both are literals).
  LogStream(int32_t level, const char* file, const char* signature, int line);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  LogStream& operator<<(std::string_view text);
  LogStream& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
  LogStream& operator<<(const std::string& text) { return *this << std::string_view(text); }
  LogStream& operator<<(int64_t value);
  LogStream& operator<<(uint64_t value);
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) LogStream& operator<<(
      T value) {
    if constexpr (std::is_signed_v<T>) {
      return *this << static_cast<int64_t>(value);
    } else {
      return *this << static_cast<uint64_t>(value);
    }
  }

 private:
  int32_t level_;
  const char* file_;
  const char* signature_;
  int line_;
  uint32_t thread_id_;
  std::string text_;
};

}  // namespace Farsel

#define FARSEL_LOG(level) ::Farsel::LogStream((level), __FILE__, __PRETTY_FUNCTION__, __LINE__)
