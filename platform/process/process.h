// Processes in the Windows model: a snapshot of running processes by
// executable name, a process's command line and processor times, starting a
// program with an argument vector (never through a shell, never through the
// search path), waiting with a timeout, and the shell's "open" through
// xdg-open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// One running process as a snapshot lists it.
struct ProcessEntry {
  uint32_t pid = 0;
  // File name of the executable (no folder): the name of /proc/<pid>/exe, which
  // is not cut at 15 characters as the kernel's "comm" is. For a process whose
  // executable link cannot be read (another user's), the file name of its
  // first argument.
  std::u16string exe_name;
};

// All processes, in ascending pid order; empty when /proc cannot be read.
// With machine.json "process_scope": "root" only the processes of the
// emulated machine: those whose environment names the current root
// (NUVAREL_ROOT), so tests running side by side never see each other's
// programs.
std::vector<ProcessEntry> Snapshot();

// Whether two executable names match: ASCII letters compared without case.
bool ExeNameEquals(std::u16string_view a, std::u16string_view b);

// Processor times in 100 ns units, as Windows reports them.
struct CpuTimes {
  uint64_t kernel = 0;  // for the whole system: idle time included
  uint64_t user = 0;
};
// Times of one process (its own threads); nullopt when it is gone.
std::optional<CpuTimes> ProcessTimes(uint32_t pid);
// Times of the whole machine, all processors, from /proc/stat.
std::optional<CpuTimes> SystemTimes();

// A process's arguments from /proc/<pid>/cmdline; nullopt when unreadable or
// empty (a kernel thread, a zombie).
std::optional<std::vector<std::u16string>> Arguments(uint32_t pid);

struct SpawnOptions {
  // The child's whole environment as "NAME=value" lines; nullopt gives
  // CleanEnvironment().
  std::optional<std::vector<std::string>> environment;
  // Host folder to start in; empty keeps ours.
  std::filesystem::path working_dir;
  // Descriptors for the child's standard input, output and error; -1 gives
  // /dev/null. Nothing else is inherited. A run that has become its root's
  // user gives /dev/null for one that is root's (become_roots_user::FromRoot: its
  // terminal, the streams it was started with).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Starts the child in a session (and process group) of its own, with no
  // controlling terminal: what is sent to our group or comes from our
  // terminal (Ctrl-C, a hang-up) no longer reaches it. For a program that
  // is not part of this run and outlives it, and for every child of a run
  // that has become its root's user, whose terminal is root's.
  bool new_session = false;
};

enum class WaitResult { kExited, kTimedOut, kFailed };

// A process this program holds on to, through a pidfd: the pid cannot be
// reused for another process while the object lives. Move-only; closes the
// descriptor when destroyed.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Opens a running process by id; nullopt when it does not exist or cannot
  // be opened.
  static std::optional<Process> Open(uint32_t pid);

  bool valid() const { return fd_ >= 0; }
  uint32_t pid() const { return pid_; }
  int fd() const { return fd_; }

  // Whether the process is still running (zombies count as ended).
  bool IsRunning() const;

  // Waits until the process ends or the timeout runs out (nullopt: no
  // limit). For a child of this process the exit code is read and the child
  // reaped: its exit status, or 128 plus the signal that killed it. For any
  // other process the code is not known and *exit_code is left alone.
  WaitResult Wait(std::optional<std::chrono::milliseconds> timeout, uint32_t* exit_code = nullptr);

  // The signal that ended a child once Wait has reaped it; 0 when it exited
  // (with whatever code, 128 + n included), or is not reaped or not ours.
  int ExitSignal() const { return reaped_ ? exit_signal_ : 0; }

  // Sends SIGKILL; true when the signal was delivered.
  bool Kill() const;

 private:
  Process(int fd, uint32_t pid, bool child) : fd_(fd), pid_(pid), child_(child) {}
  friend std::optional<Process> Spawn(const std::filesystem::path&, const std::vector<std::string>&,
                                      const SpawnOptions&, int*);
  void Close();

  int fd_ = -1;
  uint32_t pid_ = 0;
  bool child_ = false;  // started by us: we may read its exit code
  // Set by Wait while another thread may Kill (a shutdown ending a check
  // that waits on its child).
  std::atomic<bool> reaped_{false};
  uint32_t exit_code_ = 0;  // valid once reaped_
  int exit_signal_ = 0;     // valid once reaped_
};

// The environment of a desktop program of the session this process runs
// in: a fixed PATH and only the variables a desktop program needs (home,
// user, locale, display, session bus, runtime folder), XDG_DATA_HOME, and
// every product setting (each NUVAREL_ variable: the root, the deployment
// override, ...). Proxy settings and everything else stay behind.
std::vector<std::string> SessionEnvironment();

// The environment every child gets unless told otherwise: the session's
// (SessionEnvironment); for an elevated process (euid 0) root's own, fixed
// one instead (elevated_env::ChildEnvironment), which takes nothing from the
// login user's session; for one that has become its root's user its own,
// which was built for the user (elevated_env::UserEnvironment).
std::vector<std::string> CleanEnvironment();

// Starts program (an absolute host path; nothing is looked up in PATH and no
// shell runs) with argv as its argument vector (argv[0] included). The child
// starts with no signal blocked and every signal at its default action,
// except those this process ignores, which stay ignored. nullopt when it
// could not be started; *error receives the errno.
std::optional<Process> Spawn(const std::filesystem::path& program, const std::vector<std::string>& argv,
                             const SpawnOptions& options = {}, int* error = nullptr);

// How long EndedByProcessStop waits for a stop that is on its way.
inline constexpr std::chrono::milliseconds kStopOnItsWay{5000};

// Whether a child that Wait reaped was ended by this process's stop
// (platform/process/process_stop.h) rather than failing: a signal ended it, and the
// stop was requested, or is requested within `on_its_way`. A signal to the
// whole process group (Ctrl-C on a terminal) or to every process of the
// user (a log-out) can end the child before this process has taken in its
// own; the wait is only for a child that a signal ended while no stop was
// requested. False for a child that exited, whatever its code.
bool EndedByProcessStop(const Process& child, std::chrono::milliseconds on_its_way = kStopOnItsWay);

// The argument vector of a Windows command line, as its program would split
// it, in UTF-8.
std::vector<std::string> ArgvFromCommandLine(std::u16string_view command_line);

// The program that opens URLs and documents the desktop's way:
// "shell_open" of machine.json when set (an absolute path), else
// /usr/bin/xdg-open.
std::filesystem::path ShellOpenProgram();

// Opens a URL or a host file with ShellOpenProgram(); the child is returned
// so the caller may wait for the opener. An elevated process opens as its
// login user (root::KnownLoginUid): the opener starts as that user wholly,
// with that user's environment (elevated_env::UserEnvironment), in a
// session of its own; with no login user known (a root shell, a service)
// nothing is opened and *error is EPERM.
std::optional<Process> ShellOpen(std::string_view url_or_path, int* error = nullptr);

// Runs `work` as the login user (root::LoginUid) when the process is
// root's, so that what it writes goes only where that user may write and
// nothing of root's power reaches where the user's links or settings lead:
// on a thread of its own that has become the user wholly (groups, group and
// user ids, real, effective and saved; no capability left), as the opener
// of ShellOpen starts, and that ends with `work`. The kernel judges every
// open, link and folder on that thread as the user's, and leaves the
// process undumpable after the change, so the user gets no hold of it. A
// process that is not root's, or root's own session (login uid 0, or none
// known: the folders named are root's own), runs `work` itself. With no
// account for the user, or no thread to be had, nothing runs: false,
// *error set. Else what `work` returns.
bool AsLoginUser(const std::function<bool()>& work, int* error = nullptr);

// Win32 error code for an errno of a failed start (2 file not found, 5
// access denied, 8 not enough memory, 193 bad executable format, 31 other).
uint32_t Win32ErrorFromErrno(int error);

}  // namespace platform::process
