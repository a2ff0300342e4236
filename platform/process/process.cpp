#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/elevated/become_roots_user.h"
#include "platform/elevated/elevated_env.h"
#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"
#include "platform/process/cmdline.h"
#include "platform/process/process_stop.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::process {
namespace {

constexpr size_t kMaxProcFile = 1 << 20;

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->clear();
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    out->append(buf, static_cast<size_t>(f.gcount()));
    if (out->size() > kMaxProcFile) return false;
  }
  return true;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> ExeNameOf(const std::string& pid_dir) {
  char buf[4096];
  const ssize_t n = ::readlink((pid_dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
      target.resize(target.size() - kDeleted.size());
    }
    return BaseName(target);
  }
  // Another user's process: its first argument is the best name we have.
  std::string cmdline;
  if (!ReadSmallFile(pid_dir + "/cmdline", &cmdline) || cmdline.empty()) return std::nullopt;
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (first.empty()) return std::nullopt;
  // A Windows-form program path ends its name at the last backslash too.
  std::string name = BaseName(first);
  const size_t bs = name.find_last_of('\\');
  if (bs != std::string::npos) name = name.substr(bs + 1);
  return name;
}

// Whether the process's environment holds exactly the given
// "NUVAREL_ROOT=..." entry; false when it cannot be read.
bool RunsInRoot(const std::string& pid_dir, const std::string& root_entry) {
  std::string environ;
  if (!ReadSmallFile(pid_dir + "/environ", &environ)) return false;
  size_t start = 0;
  while (start < environ.size()) {
    size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    if (std::string_view(environ).substr(start, end - start) == root_entry) return true;
    start = end + 1;
  }
  return false;
}

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The signals a child gets back with their default action: every one that
// is not ignored here now. One this process ignores stays ignored in the
// child, as exec(2) keeps it (a hang-up under nohup, Ctrl-C for a
// background job): the child is part of the same run, and a signal the run
// was told to ignore must not end it. The handlers of this process mean
// nothing in the child.
void SignalsToDefault(sigset_t* set) {
  sigfillset(set);
  sigdelset(set, SIGKILL);
  sigdelset(set, SIGSTOP);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigdelset(set, sig);
  }
}

size_t CountOf(char** entries) {
  size_t count = 0;
  while (entries && entries[count]) ++count;
  return count;
}

// Ticks of /proc in 100 ns units.
uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return ticks * (10'000'000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

}  // namespace

std::vector<ProcessEntry> Snapshot() {
  std::vector<ProcessEntry> entries;
  const nlohmann::json facts = machine::Facts();
  const auto scope = facts.find("process_scope");
  const bool root_only = scope != facts.end() && *scope == "root";
  const std::string own_root = "NUVAREL_ROOT=" + root::RootDir().string();
  DIR* dir = ::opendir("/proc");
  if (!dir) return entries;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (!*name || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const unsigned long pid = std::strtoul(name, nullptr, 10);
    if (pid == 0 || pid > 0xFFFFFFFFul) continue;
    if (root_only && !RunsInRoot(std::string("/proc/") + name, own_root)) continue;
    auto exe = ExeNameOf(std::string("/proc/") + name);
    if (!exe) continue;
    entries.push_back({static_cast<uint32_t>(pid), text::Utf8ToUtf16(*exe)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return entries;
}

bool ExeNameEquals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::optional<CpuTimes> ProcessTimes(uint32_t pid) {
  std::string stat;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Field 3 (state) is the first after ')'; utime is field 14, stime 15.
  for (int index = 3; index <= 15; ++index) {
    if (!(in >> field)) return std::nullopt;
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return CpuTimes{TicksTo100ns(stime), TicksTo100ns(utime)};
}

std::optional<CpuTimes> SystemTimes() {
  std::ifstream f("/proc/stat");
  std::string label;
  if (!(f >> label) || label != "cpu") return std::nullopt;
  uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(f >> x)) return std::nullopt;
  }
  // user nice system idle iowait irq softirq steal
  const uint64_t user = v[0] + v[1];
  const uint64_t kernel = v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  return CpuTimes{TicksTo100ns(kernel), TicksTo100ns(user)};
}

std::optional<std::vector<std::u16string>> Arguments(uint32_t pid) {
  std::string raw;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &raw) || raw.empty()) return std::nullopt;
  if (raw.back() == '\0') raw.pop_back();
  std::vector<std::u16string> args;
  size_t start = 0;
  for (;;) {
    const size_t end = raw.find('\0', start);
    args.push_back(text::Utf8ToUtf16(std::string_view(raw).substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

Process::~Process() { Close(); }

Process::Process(Process&& other) noexcept
    : fd_(other.fd_),
      pid_(other.pid_),
      child_(other.child_),
      reaped_(other.reaped_.load()),
      exit_code_(other.exit_code_),
      exit_signal_(other.exit_signal_) {
  other.fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pid_ = other.pid_;
    child_ = other.child_;
    reaped_ = other.reaped_.load();
    exit_code_ = other.exit_code_;
    exit_signal_ = other.exit_signal_;
    other.fd_ = -1;
  }
  return *this;
}

void Process::Close() {
  if (fd_ < 0) return;
  if (child_ && !reaped_) {
    // Reap a child that has already ended so it does not linger as a zombie.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
  }
  ::close(fd_);
  fd_ = -1;
}

std::optional<Process> Process::Open(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  const int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return std::nullopt;
  return Process(fd, pid, false);
}

bool Process::IsRunning() const {
  if (fd_ < 0 || reaped_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r == 0;
}

WaitResult Process::Wait(std::optional<std::chrono::milliseconds> timeout, uint32_t* exit_code) {
  if (fd_ < 0) return WaitResult::kFailed;
  if (!reaped_) {
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
      int wait_ms = -1;
      if (timeout) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, wait_ms);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return WaitResult::kFailed;
      if (r == 0 && timeout && std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimedOut;
    }
    if (!child_) return WaitResult::kExited;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return WaitResult::kFailed;
    const bool exited = info.si_code == CLD_EXITED;
    exit_code_ = exited ? static_cast<uint32_t>(info.si_status) : 128u + static_cast<uint32_t>(info.si_status);
    exit_signal_ = exited ? 0 : info.si_status;
    reaped_ = true;
  }
  if (exit_code && child_) *exit_code = exit_code_;
  return WaitResult::kExited;
}

bool Process::Kill() const {
  if (fd_ < 0 || reaped_) return false;
  return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

std::vector<std::string> SessionEnvironment() {
  static const char* const kPassed[] = {
      "HOME",
      "USER",
      "LOGNAME",
      "LANG",
      "LANGUAGE",
      "LC_ALL",
      "LC_CTYPE",
      "LC_MESSAGES",
      "TZ",
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XAUTHORITY",
      "XDG_RUNTIME_DIR",
      "XDG_SESSION_TYPE",
      "XDG_CURRENT_DESKTOP",
      "DBUS_SESSION_BUS_ADDRESS",
      "XDG_DATA_HOME",
      "TMPDIR",
  };
  std::vector<std::string> env;
  env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const char* name : kPassed) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // The product's own settings (root, deployment override, ...) go on, so a
  // child such as a newer installer works against what this run does.
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("NUVAREL_")) env.emplace_back(*e);
  }
  return env;
}

std::vector<std::string> CleanEnvironment() {
  // Root's children take nothing of the login user's session: its folders,
  // its bus, its module paths and its PATH would name what they load or
  // start.
  if (::geteuid() == 0) return elevated_env::ChildEnvironment();
  // A run that has become its root's user rebuilt its environment for the
  // user: its children take it whole.
  if (become_roots_user::BecameRootsUser()) return std::vector<std::string>(environ, environ + CountOf(environ));
  return SessionEnvironment();
}

std::optional<Process> Spawn(const std::filesystem::path& program, const std::vector<std::string>& argv,
                             const SpawnOptions& options, int* error) {
  auto fail = [&](int e) -> std::optional<Process> {
    if (error) *error = e;
    return std::nullopt;
  };
  if (!program.is_absolute() || argv.empty()) return fail(EINVAL);

  const std::vector<std::string> env = options.environment ? *options.environment : CleanEnvironment();
  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A run that has become its root's user gives its children nothing of
  // root's: no stream root gave it, no terminal, and (below) a session of
  // their own, so that they have no controlling terminal either.
  const bool became_user = become_roots_user::BecameRootsUser();
  const int streams[] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0 && !become_roots_user::FromRoot(streams[target])) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  SignalsToDefault(&defaults);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session || became_user) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);

  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    // Cannot happen short of running out of descriptors: do not leave a child
    // we can no longer wait for.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(e);
  }
  if (error) *error = 0;
  return Process(fd, static_cast<uint32_t>(pid), true);
}

bool EndedByProcessStop(const Process& child, std::chrono::milliseconds on_its_way) {
  if (child.ExitSignal() == 0) return false;
  return ProcessStopRequested() || WaitForProcessStop(on_its_way);
}

std::vector<std::string> ArgvFromCommandLine(std::u16string_view command_line) {
  std::vector<std::string> argv;
  for (const auto& a : cmdline::SplitWindowsCommandLine(command_line)) argv.push_back(text::Utf16ToUtf8(a));
  return argv;
}

std::filesystem::path ShellOpenProgram() {
  const auto facts = machine::Facts();
  if (auto it = facts.find("shell_open"); it != facts.end() && it->is_string()) {
    std::filesystem::path p(it->get<std::string>());
    if (p.is_absolute()) return p;
  }
  return "/usr/bin/xdg-open";
}

namespace {

// Starts the desktop's opener for a run that keeps root as its login user:
// what it opens (a web page, a document, a folder) is the user's business
// and is opened with the user's browser and handlers, which the user's
// files name; as root they would be the user's code with root's power. The
// opener starts from a thread of its own that has become the user
// entirely: groups, then group and user ids (real, effective and saved),
// with no capability left. The kernel keeps credentials per thread and a
// child takes those of the thread that starts it; the system calls change
// the calling thread only, where glibc's set*id would change every thread.
// The thread ends after the start. Root's own session (login uid 0) opens
// as root; with no login user known nothing is opened.
// Runs `work` on a thread that has become `user` wholly; false with
// *error set when the thread could not be started or changed (*error is
// left alone otherwise).
bool OnThreadAs(const elevated_env::Account& user, const std::function<void()>& work, int* error) {
  int thread_error = 0;
  bool ran = false;
  try {
    std::thread([&] {
      if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 ||
          ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
          ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
        thread_error = errno;
        return;
      }
      ran = true;
      work();
    }).join();
  } catch (const std::system_error& e) {
    thread_error = e.code().value();  // no thread to run it on
  }
  if (!ran && error) *error = thread_error;
  return ran;
}

std::optional<Process> SpawnAsLoginUser(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                        int* error) {
  auto refuse = [&] {
    if (error) *error = EPERM;
    return std::nullopt;
  };
  const std::optional<uid_t> uid = root::KnownLoginUid();
  if (!uid) return refuse();
  if (*uid == 0) return Spawn(program, argv, {}, error);
  const std::optional<elevated_env::Account> user = elevated_env::AccountOf(*uid);
  if (!user) return refuse();
  SpawnOptions options;
  options.environment = elevated_env::UserEnvironment(*user);
  options.working_dir = "/";
  // Root's terminal is no terminal of the user's program.
  options.new_session = true;
  std::optional<Process> child;
  int spawn_error = 0;
  OnThreadAs(
      *user, [&] { child = Spawn(program, argv, options, &spawn_error); }, &spawn_error);
  if (error) *error = spawn_error;
  return child;
}

}  // namespace

bool AsLoginUser(const std::function<bool()>& work, int* error) {
  if (error) *error = 0;
  // The login user whose folders the run names (root::LoginUid: with none
  // known, root's own).
  const uid_t uid = root::LoginUid();
  if (::geteuid() != 0 || uid == 0) return work();
  const std::optional<elevated_env::Account> user = elevated_env::AccountOf(uid);
  if (!user) {
    if (error) *error = EPERM;
    return false;
  }
  bool done = false;
  return OnThreadAs(
             *user, [&] { done = work(); }, error) &&
         done;
}

std::optional<Process> ShellOpen(std::string_view url_or_path, int* error) {
  const auto opener = ShellOpenProgram();
  // "--" is not understood by xdg-open; a leading '-' is refused instead so
  // the target is never taken for an option.
  if (url_or_path.empty() || url_or_path.front() == '-') {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  const std::vector<std::string> argv{opener.string(), std::string(url_or_path)};
  if (::geteuid() == 0) return SpawnAsLoginUser(opener, argv, error);
  return Spawn(opener, argv, {}, error);
}

uint32_t Win32ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return 2;  // ERROR_FILE_NOT_FOUND
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case ENOEXEC:
      return 193;  // ERROR_BAD_EXE_FORMAT
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

}  // namespace platform::process
