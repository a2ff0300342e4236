#include "farsel_sdk/src/report/utils/log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"

namespace Farsel {
namespace {

constexpr const char* kLogFileName = "farsel_report.log";
// Names in a record are cut like the fixed fields they came from.
constexpr size_t kMaxNameLength = 259;

std::atomic<bool> g_log_off{false};
std::atomic<bool> g_log_stopped{false};
std::atomic<int32_t> g_min_level{0};
std::atomic<Logger*> g_process_logger{nullptr};

std::mutex& TestPathMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& TestPath() {
  static std::string path;
  return path;
}

std::string_view BaseName(std::string_view file) {
  const size_t cut = file.find_last_of("/\\");
  return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

std::string Cut(std::string_view name) { return std::string(name.substr(0, kMaxNameLength)); }

bool IsWritableFolder(const std::string& folder) {
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(folder.c_str(), W_OK) == 0;
}

}  // namespace

void SetLogOff(bool off) { g_log_off.store(off); }
void SetMinLogLevel(int32_t level) { g_min_level.store(level); }
bool IsLogActive() { return !g_log_off.load() && !g_log_stopped.load(); }
bool IsLogged(int32_t level) { return IsLogActive() && level >= g_min_level.load(); }

const char* LevelName(int32_t level) {
  if (level <= kInfo) return "Info";
  if (level == kWarn) return "Warn";
  return "Error";
}

LogTime LogTime::FromUnixMs(int64_t unix_ms) {
  LogTime t;
  t.unix_ms = unix_ms;
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.weekday = local.tm_wday;
  t.day = local.tm_mday;
  t.year_day = local.tm_yday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(unix_ms % 1000);
  return t;
}

LogTime LogTime::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string FormatLogTime(const LogTime& t) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, t.millisecond);
}

std::string QualifiedFunctionName(std::string_view signature) {
  if (const size_t with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  // The '(' that opens the function's own parameter list: the first one
  // outside template arguments, passing over the name of an operator
  // ("operator()", "operator<").
  size_t paren = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    if (signature.compare(i, 8, "operator") == 0 && depth == 0) {
      size_t symbol = i + 8;
      while (symbol < signature.size() && signature[symbol] == ' ') ++symbol;
      const size_t from = signature.compare(symbol, 2, "()") == 0 ? symbol + 2 : symbol;
      paren = signature.find('(', from);
      break;
    }
    const char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      paren = i;
      break;
    }
  }
  const std::string_view head = signature.substr(0, paren);
  // The name begins after the last blank outside template arguments (the
  // return type and "static" stand before it).
  size_t begin = 0;
  depth = 0;
  for (size_t i = head.size(); i-- > 0;) {
    const char c = head[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return std::string(head.substr(begin));
}

uint32_t CurrentThreadId() {
  // Asked of the system once per thread: every log statement takes it, also
  // while the log is off.
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

// ---- Logger ----

Logger::Logger(std::string path, uint64_t rotate_bytes) : path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

Logger::~Logger() { Shutdown(); }

void Logger::Start() {
  std::call_once(start_once_, [this] {
    writer_ = std::thread(&Logger::WriterLoop, this);
    Log(kDebug, __FILE__, "Farsel::Logger::Start", __LINE__, CurrentThreadId(), "Start...");
  });
}

void Logger::Log(int32_t level, std::string_view file, std::string_view function, int line, uint32_t thread_id,
                 std::string_view text) {
  Record record{level, Cut(file), Cut(function), line, thread_id, std::string(text), LogTime::Now()};
  {
    const std::lock_guard lock(mutex_);
    if (stop_) return;
    queue_.push_back(std::move(record));
  }
  wakeup_.notify_one();
}

void Logger::Shutdown() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wakeup_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void Logger::WriterLoop() {
  OpenFile(/*truncate=*/false);
  std::vector<Record> batch;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      wakeup_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      batch.swap(queue_);
      // Log() refuses lines once stop_ is set under this lock, so this take
      // is the last one and nothing queued before the stop is lost.
      stopping = stop_;
    }
    WriteRecords(batch);
    batch.clear();
    if (stopping) break;
    if (FileSize() > rotate_bytes_) {
      CloseFile();
      Rotate();
      OpenFile(/*truncate=*/true);
    }
  }
  WriteText(FormatLogTime(LogTime::Now()) + " End...\n");
  const bool rotate = FileSize() > rotate_bytes_;
  CloseFile();
  if (rotate) Rotate();
}

void Logger::WriteRecords(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records) {
    text += FormatLogTime(r.time);
    text +=
        fmt::format(" [tid={}][{}][{}:{}@:{}] ", r.thread_id, LevelName(r.level), BaseName(r.file), r.function, r.line);
    text += r.text;
    text += '\n';
  }
  WriteText(text);
}

void Logger::WriteText(const std::string& text) {
  size_t written = 0;
  while (fd_ >= 0 && written < text.size()) {
    const ssize_t n = write(fd_, text.data() + written, text.size() - written);
    if (n <= 0) return;  // a full disk or a broken file: the line is lost, the SDK goes on
    written += static_cast<size_t>(n);
  }
}

void Logger::OpenFile(bool truncate) {
  if (path_.empty()) return;
  // Never through a link (the executable's folder may be shared), and
  // never a FIFO that would hold the writer: what is no file there is set
  // aside and the log begins afresh.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0);
  fd_ = utils::OpenRegularFileSettingAside(path_, flags, 0600);
}

void Logger::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

uint64_t Logger::FileSize() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void Logger::Rotate() {
  // rename() replaces an older backup in one step.
  std::rename(path_.c_str(), (path_ + ".bak").c_str());
}

std::string Logger::ChooseLogPath(const std::string& exe_path) {
  const size_t slash = exe_path.rfind('/');
  if (slash != std::string::npos) {
    const std::string folder = slash == 0 ? "/" : exe_path.substr(0, slash);
    if (IsWritableFolder(folder)) return (slash == 0 ? "" : folder) + "/" + kLogFileName;
  }
  const std::string state = utils::XdgBaseFolder("XDG_STATE_HOME", ".local/state");
  if (state.empty()) return {};
  const std::string folder = state + "/Corvane/farsel";
  if (!utils::MakeHostFolders(folder)) return {};
  return folder + "/" + kLogFileName;
}

void Logger::SetProcessLogPathForTesting(std::string path) {
  const std::lock_guard lock(TestPathMutex());
  TestPath() = std::move(path);
}

Logger& Logger::GetInstance() {
  // Never destroyed: the writer is stopped by ShutdownLog, not by the
  // destructors that run at exit.
  static Logger* const logger = [] {
    std::string path;
    {
      const std::lock_guard lock(TestPathMutex());
      path = TestPath();
    }
    if (path.empty()) path = ChooseLogPath(utils::ExePath());
    auto* created = new Logger(std::move(path));
    created->Start();
    g_process_logger.store(created);
    return created;
  }();
  return *logger;
}

void ShutdownLog() {
  g_log_stopped.store(true);
  if (Logger* logger = g_process_logger.load()) logger->Shutdown();
}

// ---- LogStream ----

LogStream::LogStream(int32_t level, const char* file, const char* signature, int line)
    : level_(level), file_(file), signature_(signature), line_(line), thread_id_(CurrentThreadId()) {
  if (IsLogActive()) text_.reserve(512);
}

LogStream::~LogStream() {
  if (!IsLogged(level_)) return;
  Logger::GetInstance().Log(level_, file_, QualifiedFunctionName(signature_), line_, thread_id_, text_);
}

LogStream& LogStream::operator<<(std::string_view text) {
  if (IsLogActive()) text_ += utils::ReplaceInvalidUtf8(text);
  return *this;
}

LogStream& LogStream::operator<<(int64_t value) {
  if (IsLogActive()) text_ += std::to_string(value);
  return *this;
}

LogStream& LogStream::operator<<(uint64_t value) {
  if (IsLogActive()) text_ += std::to_string(value);
  return *this;
}

}  // namespace Farsel
