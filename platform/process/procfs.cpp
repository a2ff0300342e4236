/*
 * Turns the kernel's process table into typed values in two layers: parsers that work on text in
 * memory, and readers that fetch text relative to an open folder descriptor. Snapshot takes the
 * ids from Pids, opens each as a ProcDir and keeps those for which ExeName finds a name. A ProcDir
 * owns its descriptor, so the process id is looked up once, in Open, and later reads stay with
 * that process. Failures come back as an empty optional without a reason; Pids answers an empty
 * list instead.
 */
#include "platform/process/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/files/host_files.h"

namespace platform::procfs {
namespace {

// ReadAt refuses a longer file whole instead of cutting it, so a parser does not take half a file
// for a complete one.
constexpr size_t kMaxProcFile = 1 << 20;

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The next blank-separated word of s, consumed.
std::string_view NextWord(std::string_view* s) {
  *s = TrimLeft(*s);
  // A line feed ends a word, but TrimLeft does not skip it: at the end of a line each further call
  // answers an empty word, which keeps ParseSystemStat on its first line.
  size_t end = 0;
  while (end < s->size() && (*s)[end] != ' ' && (*s)[end] != '\t' && (*s)[end] != '\n') ++end;
  const std::string_view word = s->substr(0, end);
  s->remove_prefix(end);
  return word;
}

template <typename T>
bool ParseNumber(std::string_view word, T* out) {
  if (word.empty()) return false;
  // The whole word must be the number: "12x" stops before the x and is refused, and a minus sign
  // passes only for a signed T. *out may have been written even when the answer is false.
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// The lines of text, each without its line feed.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  // f answers whether to go on. A line feed at the very end starts no extra empty line.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (!f(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::string> ReadAt(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The sign is tested first, since a negative n cast to size_t would be huge.
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxProcFile) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::filesystem::path Root() { return host::Path("/proc"); }

uint64_t TicksTo100ns(uint64_t ticks) {
  // Asked once and kept. At 100 ticks a second one tick is 100,000 units, so 150 ticks become
  // 15,000,000, which is 1.5 s.
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return ticks * (10'000'000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

std::optional<SystemTimes> ParseSystemStat(std::string_view text) {
  // The word must match exactly: "cpu0", the line of a single processor, is not taken for the
  // machine's total.
  if (NextWord(&text) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; older kernels stop early.
  uint64_t v[8] = {};
  int count = 0;
  for (; count < 8; ++count) {
    const std::string_view word = NextWord(&text);
    if (word.empty()) break;
    if (!ParseNumber(word, &v[count])) return std::nullopt;
  }
  // Idle is the fourth field, so fewer make no sense of the line. Later fields that are absent
  // stay zero and add nothing to the sums.
  if (count < 4) return std::nullopt;
  SystemTimes t;
  t.user = TicksTo100ns(v[0] + v[1]);
  t.idle = TicksTo100ns(v[3] + v[4]);
  // Idle and I/O wait are in here as well, so busy time is kernel + user - idle. For "10 2 30 400
  // 5 6 7 8" that is 456 + 12 - 405 = 63 ticks.
  t.kernel = TicksTo100ns(v[2] + v[3] + v[4] + v[5] + v[6] + v[7]);
  return t;
}

std::optional<Stat> ParseStat(std::string_view text) {
  // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  Stat s;
  // Field 3 (state) is the first after ')'; the last one read is 22 (starttime).
  for (int index = 3; index <= 22; ++index) {
    const std::string_view word = NextWord(&text);
    if (word.empty()) return std::nullopt;
    bool ok = true;
    uint64_t ticks = 0;
    // Fields without a case are consumed but not checked; they only keep the count in step.
    switch (index) {
      case 3:
        s.state = word[0];
        break;
      case 4:
        ok = ParseNumber(word, &s.parent_pid);
        break;
      case 14:
        ok = ParseNumber(word, &ticks);
        s.user_time = TicksTo100ns(ticks);
        break;
      case 15:
        ok = ParseNumber(word, &ticks);
        s.kernel_time = TicksTo100ns(ticks);
        break;
      case 18:
        ok = ParseNumber(word, &s.priority);
        break;
      case 20:
        ok = ParseNumber(word, &s.threads);
        break;
      case 22:
        ok = ParseNumber(word, &ticks);
        s.start_time = TicksTo100ns(ticks);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

std::optional<uint32_t> ParseStatusUid(std::string_view text) {
  std::optional<uint32_t> uid;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("Uid:")) return true;
    line.remove_prefix(4);
    uint32_t value = 0;
    // The first Uid line decides: if its number is bad, uid stays empty and the walk still ends.
    if (ParseNumber(NextWord(&line), &value)) uid = value;
    return false;
  });
  return uid;
}

std::optional<uint64_t> ParseKbField(std::string_view text, std::string_view field) {
  std::optional<uint64_t> result;
  ForEachLine(text, [&](std::string_view line) {
    // The colon must follow directly, so "VmRS" does not match "VmRSS:". The size test comes
    // before the index, which would otherwise run past a line as short as the field.
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') return true;
    line.remove_prefix(field.size() + 1);
    uint64_t value = 0;
    // The order matters, as each NextWord consumes: number first, then unit. The result stays in
    // kB.
    if (ParseNumber(NextWord(&line), &value) && NextWord(&line) == "kB") result = value;
    return false;
  });
  return result;
}

std::optional<IoCounters> ParseIo(std::string_view text) {
  std::optional<uint64_t> read, write;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view key = NextWord(&rest);
    uint64_t value = 0;
    // These are the bytes of rchar, not of the line called "read_bytes:". The walk goes through
    // all lines, so the last good value of a repeated key wins.
    if (key == "rchar:" && ParseNumber(NextWord(&rest), &value)) read = value;
    if (key == "wchar:" && ParseNumber(NextWord(&rest), &value)) write = value;
    return true;
  });
  if (!read || !write) return std::nullopt;
  return IoCounters{*read, *write};
}

std::optional<SystemTimes> ReadSystemTimes() {
  const int dir = ::open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  const auto text = ReadAt(dir, "stat");
  ::close(dir);
  if (!text) return std::nullopt;
  return ParseSystemStat(*text);
}

std::optional<std::string> ReadBootId() {
  const int dir = ::open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  std::optional<std::string> text = ReadAt(dir, "sys/kernel/random/boot_id");
  ::close(dir);
  if (!text) return std::nullopt;
  // Only one line feed is dropped; a second one would make 37 characters and fail the length test
  // below.
  if (text->ends_with('\n')) text->pop_back();
  // A UUID's 36 characters: hexadecimal digits and dashes.
  const bool id = text->size() == 36 && std::all_of(text->begin(), text->end(), [](char c) {
                    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!id) return std::nullopt;
  return text;
}

ProcDir::~ProcDir() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up the descriptor, or both destructors would close it.
ProcDir::ProcDir(ProcDir&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }

ProcDir& ProcDir::operator=(ProcDir&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object invalid.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<ProcDir> ProcDir::Open(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto path = Root() / std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  return ProcDir(fd, pid);
}

std::optional<std::string> ProcDir::Read(const char* name) const {
  if (fd_ < 0) return std::nullopt;
  return ReadAt(fd_, name);
}

std::optional<std::string> ProcDir::ExePath() const {
  if (fd_ < 0) return std::nullopt;
  char buf[4096];
  // readlinkat writes no terminating zero, so the string below is built from the length n.
  const ssize_t n = ::readlinkat(fd_, "exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix once the file is unlinked. The strict comparison keeps a target
  // that is nothing but the suffix from becoming empty.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::optional<std::string> ProcDir::ExeName() const {
  if (auto path = ExePath()) return BaseName(*path);
  // Another user's process: its first argument is the best name we have.
  const auto args = Arguments();
  // front() is there to read: Arguments never answers an empty vector, though its first string may
  // be empty.
  if (!args || args->front().empty()) return std::nullopt;
  // A Windows-form program path ends its name at the last backslash too.
  std::string name = BaseName(args->front());
  const size_t bs = name.find_last_of('\\');
  if (bs != std::string::npos) name = name.substr(bs + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::vector<std::string>> ProcDir::Arguments() const {
  auto raw = Read("cmdline");
  if (!raw || raw->empty()) return std::nullopt;
  // Each argument ends in a zero byte. Dropping only the last one keeps a trailing empty argument:
  // "a\0\0" gives "a" and "".
  if (raw->back() == '\0') raw->pop_back();
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t end = raw->find('\0', start);
    // For the last argument end is npos; the count is then larger than what is left, and substr
    // stops at the end.
    args.push_back(raw->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::optional<Stat> ProcDir::ReadStat() const {
  const auto text = Read("stat");
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::optional<uint32_t> ProcDir::ReadUid() const {
  const auto text = Read("status");
  if (!text) return std::nullopt;
  return ParseStatusUid(*text);
}

std::vector<uint32_t> Pids() {
  std::vector<uint32_t> pids;
  DIR* dir = ::opendir(Root().c_str());
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    uint32_t pid = 0;
    // Names such as "self" or "sys" are not numbers and drop out here.
    if (ParseNumber(std::string_view(e->d_name), &pid) && pid != 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::vector<Entry>> Snapshot() {
  // Pids cannot tell an unreadable table from an empty one, so access is asked first.
  if (::access(Root().c_str(), R_OK | X_OK) != 0) return std::nullopt;
  std::vector<Entry> entries;
  for (uint32_t pid : Pids()) {
    const auto dir = ProcDir::Open(pid);
    // A process may end between the listing and this open; it is left out, and the snapshot goes
    // on.
    if (!dir) continue;
    if (auto name = dir->ExeName()) entries.push_back({pid, std::move(*name)});
  }
  return entries;
}

}  // namespace platform::procfs
