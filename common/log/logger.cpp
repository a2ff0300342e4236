#include "common/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <system_error>
#include <vector>

#include "platform/elevated/security.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/winpath.h"
#include "platform/machine/text.h"
#include "platform/process/process_info.h"

namespace {

constexpr std::string_view kRule = "=================================================================";

uint32_t ProcessId() {
  static const uint32_t pid = platform::process_info::CurrentProcessId();
  return pid;
}

// Makes sure a real folder stands at path: whatever else is there (a file, a
// link to anything) is removed first, and the folder is made owner-only.
void PrepareLogFolder(const std::u16string& folder) {
  namespace fs = platform::fs;
  if (fs::Exists(folder) && !fs::IsDirectory(folder)) fs::RemoveAll(folder);
  if (!fs::Exists(folder)) {
    fs::CreateDirectories(platform::winpath::Parent(folder));
    fs::CreateDirectories(folder, 0700);
  }
}

// What the platform layer's own stores (firewall store, kernel lock files,
// service records) set aside as no regular file goes into the log of every
// program that logs, instead of onto standard error.
void LogSetAside(const std::filesystem::path& odd, const std::filesystem::path& kept, bool moved) {
  LogCallSite("{} held no regular file; it {} {}")(odd.string(), moved ? "is kept as" : "could not be kept as",
                                                   kept.string());
}

// Set during static initialisation, before anything opens such a file.
[[maybe_unused]] const bool kSetAsideNoticeSet = (platform::fs::SetSetAsideNotice(&LogSetAside), true);

// A folder of named objects that a run as root took back from the user an
// earlier run handed it to.
void LogTakenBack(const std::string& line) { LogCallSite("{}")(line); }
[[maybe_unused]] const bool kTakenBackNoticeSet = (platform::security::SetTakenBackNotice(&LogTakenBack), true);

// A folder the one maker of folders would not make: a link below the root,
// a folder another user may change on the way. The root's layout is made on
// the way to the log's own folder, before the log starts: what is told then
// is kept for the start (a bounded few lines).
std::mutex g_early_mutex;
std::vector<std::string> g_early_folder_lines;
bool g_log_started = false;
constexpr size_t kMaxEarlyLines = 64;

void LogFolderRefused(const std::string& line) {
  {
    std::lock_guard lock(g_early_mutex);
    if (!g_log_started) {
      if (g_early_folder_lines.size() < kMaxEarlyLines) g_early_folder_lines.push_back(line);
      return;
    }
  }
  LogCallSite("{}")(line);
}
[[maybe_unused]] const bool kFolderNoticeSet = (platform::fs::SetFolderNotice(&LogFolderRefused), true);

}  // namespace

Logger* Logger::GetInstance() {
  static Logger instance;
  return &instance;
}

Logger::~Logger() {
  if (enabled_.load()) Stop();
}

std::u16string Logger::log_path() const { return log_path_; }

void Logger::Start(std::string_view name, std::ios_base::openmode mode) {
  std::lock_guard start_lock(start_mutex_);
  if (started_) return;
  const std::u16string folder = platform::winpath::Join(platform::special_folders::TempPath(), u"Corvane", u"Nuvarel");
  PrepareLogFolder(folder);
  log_path_ = platform::winpath::Join(folder, platform::text::Utf8ToUtf16(name) + u".log");
  int flags = O_WRONLY | O_CREAT;
  if (mode & std::ios_base::app) {
    flags |= O_APPEND;
  } else if (mode & std::ios_base::trunc || !(mode & std::ios_base::in)) {
    flags |= O_TRUNC;
  }
  fd_ = platform::fs::Open(log_path_, flags, 0600);
  // Only a regular file is opened. Anything else where the log belongs (a
  // folder, a FIFO, a link) would leave every later run without a log too:
  // it is kept aside for a look and a fresh file takes its place.
  std::optional<std::u16string> kept;
  if (fd_ < 0 && platform::fs::KindAt(log_path_) == platform::fs::EntryKind::kOther) {
    kept = platform::fs::SetAside(log_path_, platform::fs::CorruptSuffix());
    if (kept) fd_ = platform::fs::Open(log_path_, flags, 0600);
  }
  enabled_.store(true, std::memory_order_release);
  try {
    writer_ = std::thread(&Logger::WriterLoop, this);
  } catch (const std::system_error&) {
    // No thread to write with: the log stays off with nothing left open, and
    // a later Start begins again from scratch.
    {
      std::lock_guard lock(mutex_);
      enabled_.store(false, std::memory_order_release);
      pending_.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    log_path_.clear();
    return;
  }
  started_ = true;
  LogRaw(fmt::format("\n\n{}\n{}[{}.{}] log start", kRule, FormatTimestamp(), platform::process_info::CurrentThreadId(),
                     ProcessId()));
  if (kept) {
    LogRaw(BuildLine("the log's path held no regular file; it is kept as " + platform::text::Utf16ToUtf8(*kept),
                     std::source_location::current(), platform::process_info::CurrentThreadId()));
  }
  std::vector<std::string> early;
  {
    std::lock_guard lock(g_early_mutex);
    g_log_started = true;
    early.swap(g_early_folder_lines);
  }
  for (const std::string& line : early) {
    LogRaw(BuildLine(line, std::source_location::current(), platform::process_info::CurrentThreadId()));
  }
}

void Logger::Stop() {
  if (fd_ >= 0) {
    LogRaw(fmt::format("{}[{}.{}] log end\n{}", FormatTimestamp(), platform::process_info::CurrentThreadId(),
                       ProcessId(), kRule));
  }
  {
    std::lock_guard lock(mutex_);
    enabled_.store(false, std::memory_order_release);
  }
  wakeup_.notify_one();
  if (writer_.joinable()) {
    if (writer_.get_id() == std::this_thread::get_id()) return;  // would deadlock
    writer_.join();
  }
  if (fd_ >= 0) {
    std::deque<std::string> rest;
    {
      std::lock_guard lock(mutex_);
      rest.swap(pending_);
    }
    for (const auto& line : rest) WriteLine(line);
    ::close(fd_);
    fd_ = -1;
  }
}

std::string Logger::BuildLine(std::string_view message, const std::source_location& location, uint32_t thread_id) {
  return fmt::format("{}[{}.{}][{}]: {}", FormatTimestamp(), thread_id, ProcessId(),
                     BareFunctionName(location.function_name()), message);
}

void Logger::Queue(std::string line) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(line));
  }
  wakeup_.notify_one();
}

void Logger::LogRaw(std::string_view text) {
  if (!enabled_.load(std::memory_order_acquire)) return;
  Queue(std::string(text));
}

void Logger::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a write error loses the line, as a failed stream would
    }
    done += static_cast<size_t>(n);
  }
}

void Logger::WriterLoop() {
  while (enabled_.load(std::memory_order_acquire)) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mutex_);
      wakeup_.wait(lock, [this] { return !pending_.empty() || !enabled_.load(std::memory_order_acquire); });
      batch.swap(pending_);
    }
    for (const auto& line : batch) WriteLine(line);
  }
}

std::string Logger::FormatTimestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return FormatTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
}

std::string Logger::FormatTimestamp(int64_t ticks) {
  const time_t seconds = static_cast<time_t>(ticks / 10'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:0>3}] ", text, (ticks / 10'000) % 1000);
}

std::string Logger::BareFunctionName(std::string_view sig) {
  if (sig.find("<lambda") != std::string_view::npos) return "operator ()";
  // "static void ns::A::F(T) [with T = int]": drop the template note.
  if (auto with = sig.rfind(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // Drop the parameter list: the parentheses that close the signature, after
  // trailing qualifiers such as " const".
  size_t close = sig.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    size_t i = close + 1;
    while (i-- > 0) {
      if (sig[i] == ')') ++depth;
      if (sig[i] == '(' && --depth == 0) break;
    }
    if (i != static_cast<size_t>(-1)) sig = sig.substr(0, i);
  }
  // Drop template arguments of the function itself ("F<int>").
  if (!sig.empty() && sig.back() == '>' && sig.find("operator") == std::string_view::npos) {
    int depth = 0;
    size_t i = sig.size();
    while (i-- > 0) {
      if (sig[i] == '>') ++depth;
      if (sig[i] == '<' && --depth == 0) break;
    }
    if (i != static_cast<size_t>(-1)) sig = sig.substr(0, i);
  }
  // The last scope, else whatever follows the return type.
  size_t last_scope = std::string_view::npos;
  size_t last_blank = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth != 0) continue;
    if (c == ':' && i + 1 < sig.size() && sig[i + 1] == ':') last_scope = ++i;
    if (c == ' ') last_blank = i;
  }
  // Whichever comes later: a scope of the name, or the blank after a return
  // type that has scopes of its own ("std::string F").
  size_t start = 0;
  if (last_scope != std::string_view::npos) start = last_scope + 1;
  if (last_blank != std::string_view::npos && (last_scope == std::string_view::npos || last_blank > last_scope)) {
    start = last_blank + 1;
  }
  std::string name(sig.substr(start));
  if (name == "operator()") name = "operator ()";
  return name;
}

std::string PeerText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

LogCallSite::LogCallSite(const char* fmt, std::source_location loc)
    : format(fmt), thread_id(platform::process_info::CurrentThreadId()), location(loc) {}

LogCallSite::LogCallSite(std::string_view fmt, std::source_location loc)
    : format(fmt), thread_id(platform::process_info::CurrentThreadId()), location(loc) {}
