// The process-wide log: one file per user, appended across runs, written by a
// thread of its own so that callers never wait for the disk.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ios>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

class Logger {
 public:
  static Logger* GetInstance();

  // Opens <temp>\Corvane\Nuvarel\<name>.log with mode | out | binary and starts
  // the writer. Only the first call in a process that starts it does
  // anything; when the writer thread cannot be started the file is closed
  // again and the log stays off.
  void Start(std::string_view name, std::ios_base::openmode mode);

  template <typename... Args>
  void Log(std::string_view format, const std::source_location& location, uint32_t thread_id, const Args&... args) {
    if (!enabled_.load(std::memory_order_acquire)) return;
    std::string message;
    try {
      message = fmt::vformat(fmt::string_view(format.data(), format.size()), fmt::make_format_args(args...));
    } catch (const std::exception&) {
      message = std::string(format);  // a format that does not match its arguments
    }
    Queue(BuildLine(message, location, thread_id));
  }

  // Writes the end banner and what is still queued, joins the writer and
  // closes the file. Safe to call any number of times.
  void Stop();

  // Full path of the log file (Windows form); empty before Start.
  std::u16string log_path() const;

  // "[mm-dd HH:MM:SS.mmm] " for the given time (local time zone).
  static std::string FormatTimestamp(int64_t ticks_100ns_since_1970);
  static std::string FormatTimestamp();
  // The bare function name of a compiler-reported signature: no return type,
  // class, namespace or parameters; "operator ()" inside a lambda.
  static std::string BareFunctionName(std::string_view signature);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;

  std::string BuildLine(std::string_view message, const std::source_location& location, uint32_t thread_id);
  void Queue(std::string line);
  void LogRaw(std::string_view text);
  void WriteLine(const std::string& line);
  void WriterLoop();

  std::u16string log_path_;
  int fd_ = -1;  // the log file, opened without following links
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::thread writer_;
  std::mutex start_mutex_;  // serialises Start
  bool started_ = false;    // guarded by start_mutex_
  std::deque<std::string> pending_;
};

// Text a peer sent (a server's address, a component's name), as a log line
// may hold it: every control byte (below 0x20, and 0x7f) written as \xNN,
// so that a line stays one line of text and the log stays text to grep.
// Other bytes, backslashes included (Windows paths), stay as they are.
std::string PeerText(std::string_view text);

// What a log statement builds: its format, the calling thread and its place
// in the source. Statements read  LogCallSite("copied {} bytes")(count);
struct LogCallSite {
  std::string_view format;
  uint32_t thread_id;
  std::source_location location;

  LogCallSite(const char* fmt, std::source_location loc = std::source_location::current());
  LogCallSite(std::string_view fmt, std::source_location loc = std::source_location::current());

  template <typename... Args>
  void operator()(const Args&... args) const {
    static_assert(sizeof...(Args) <= 6, "a log statement takes at most six arguments");
    Logger::GetInstance()->Log(format, location, thread_id, args...);
  }
};
