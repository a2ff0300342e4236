/*
 * Finds, inspects, samples and starts other processes for callers that think in Windows terms:
 * drive paths, UTF-16 command lines and Win32 error codes are translated to and from the host's
 * here. Lookups by name walk a snapshot, which may be out of date by the time a process is opened.
 * A pid can be reused, so code that reads data by pid holds a handle and asks whether the process
 * still runs after the read, not before. Starting a program splits its parameters the Windows way
 * and spawns it from an argument list.
 */
#include "common/base/process_util.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/base/encoding.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "platform/machine/text.h"
#include "platform/process/cmdline.h"
#include "platform/process/process_info.h"

namespace base {
namespace {

namespace pp = platform::process;

constexpr size_t kMaxCommandLineUnits = 260;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorDirectory = 267;

// A steady clock does not jump when the wall clock is set. Its start point is arbitrary, so only
// differences between two values mean anything.
uint64_t TickCountMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool IsUrl(std::u16string_view file) {
  const size_t colon = file.find(u':');
  if (colon == std::u16string_view::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = file[i];
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'));
    if (!ok) return false;
  }
  return true;
}

// A file Windows would start rather than open with another program.
bool IsProgramName(std::u16string_view file) {
  const std::u16string extension = platform::winpath::Extension(file);
  for (const std::u16string_view program : {u".exe", u".com"}) {
    if (platform::text::EqualsIgnoreCase(extension, program)) return true;
  }
  return false;
}

// The parameters as the started program would split them.
std::vector<std::string> SplitParameters(std::u16string_view parameters) {
  // The splitter takes the first word as the program, so a dummy one goes in front and is dropped
  // again: "/S /D" becomes "x /S /D" and yields "/S" and "/D". Empty parameters yield an empty
  // list.
  std::u16string line = u"x ";
  line += parameters;
  auto argv = pp::ArgvFromCommandLine(line);
  argv.erase(argv.begin());
  return argv;
}

}  // namespace

std::vector<ProcessHandle> OpenProcessesByName(std::u16string_view name) {
  std::vector<ProcessHandle> handles;
  if (name.empty()) return handles;
  for (const auto& entry : pp::Snapshot()) {
    if (!pp::ExeNameEquals(entry.exe_name, name)) continue;
    if (auto process = ProcessHandle::Open(entry.pid)) handles.push_back(std::move(*process));
  }
  return handles;
}

uint32_t GetProcessIdByName(std::u16string_view name) {
  if (name.empty()) return 0;
  for (const auto& entry : pp::Snapshot()) {
    // Only the number is returned and nothing keeps hold of the process, so the id may be stale by
    // the time it is used; OpenProcessesByName gives handles instead.
    if (pp::ExeNameEquals(entry.exe_name, name)) return entry.pid;
  }
  return 0;
}

bool GetProcessCommandLine(const ProcessHandle& process, std::u16string* command_line) {
  if (!process.valid() || !command_line) return false;
  const auto args = pp::Arguments(process.pid());
  // The pid names our process only while it still runs.
  if (!args || !process.IsRunning()) return false;
  return CommandLineFromArguments(*args, command_line);
}

bool CommandLineFromArguments(const std::vector<std::u16string>& args, std::u16string* command_line) {
  if (!command_line) return false;
  std::u16string line = platform::cmdline::JoinCommandLine(args);
  // The cut comes before the search for arguments, so a program path that alone fills the 260
  // units counts as having none.
  if (line.size() > kMaxCommandLineUnits) line.resize(kMaxCommandLineUnits);
  if (line.empty() || line[0] == u'\0') return false;
  // Finds the end of the program, its closing quote or the first blank, and requires something
  // after it. In "a.exe -x" the blank is at 5 and 6 is below the length 8, so it passes. A quoted
  // program of 12 units with nothing behind it has its closing quote at 11, and 12 is not below
  // 12, so it fails. The output is written only on success.
  const size_t found = line[0] == u'"' ? line.find(u'"', 1) : line.find(u' ', 1);
  if (found == std::u16string::npos || found + 1 >= line.size()) return false;
  *command_line = std::move(line);
  return true;
}

std::u16string GetModuleDirectory() {
  Dl_info info{};
  std::filesystem::path module;
  // Looks up the module by the address of this very function, which also works from a shared
  // library. For the main executable the loader may report the name it was started with, which can
  // be relative, so only an absolute path is taken.
  if (::dladdr(reinterpret_cast<void*>(&GetModuleDirectory), &info) != 0 && info.dli_fname &&
      info.dli_fname[0] == '/') {
    module = info.dli_fname;
  } else {
    std::error_code ec;
    module = std::filesystem::read_symlink("/proc/self/exe", ec);  // the executable itself
    if (ec) return {};
  }
  const std::u16string win = platform::fs::ToWindowsPath(module);
  if (win.empty()) return {};
  return platform::winpath::WithoutTrailingSeparator(platform::winpath::Parent(win));
}

std::u16string ExeStemOf(std::u16string_view path) {
  const size_t sep = path.find_last_of(u"\\/");
  std::u16string_view name = sep == std::u16string_view::npos ? path : path.substr(sep + 1);
  // The folder is already gone, so a dot in it does not count, and only the last extension is cut:
  // "C:\a.b\tool.v2.exe" gives "tool.v2".
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  return std::u16string(name);
}

std::u16string GetExeStem() { return ExeStemOf(platform::process_info::ExecutablePath()); }

int16_t ProcessCpuUsage::Sample() {
  int16_t answer = percent;
  // Only the caller that raises the counter from 0 takes a sample; one that arrives meanwhile
  // returns the last percent without waiting.
  if (busy.fetch_add(1) == 0) {
    const uint64_t now = TickCountMs();
    if (now - last_sample_tick > 250) {
      const auto process = ProcessHandle::Open(process_id);
      const auto system = pp::SystemTimes();
      const auto own = process ? pp::ProcessTimes(process_id) : std::nullopt;
      if (process && system && own && process->IsRunning()) {
        // The first sample has nothing to compare with and only stores the baseline, so the
        // percent stays at -1.
        if (last_sample_tick != 0) {
          const uint64_t system_delta = (system->kernel + system->user) - (system_kernel_time + system_user_time);
          const uint64_t process_delta = (own->kernel + own->user) - (process_kernel_time + process_user_time);
          // Without any system time passed there is nothing to divide by and the previous percent
          // stands. Otherwise 250 units of process time in 1000 of system time give 25, with any
          // fraction cut off.
          if (system_delta != 0) {
            percent =
                static_cast<int16_t>(static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta));
          }
        }
        system_kernel_time = system->kernel;
        system_user_time = system->user;
        process_kernel_time = own->kernel;
        process_user_time = own->user;
        // Stored only with a complete set of readings. After a failed read the tick stays old, so
        // the next call tries again at once instead of waiting another 250 ms.
        last_sample_tick = now;
        answer = percent;
      }
    }
  }
  // Every path has to get here: a return added above would leave the counter raised and stop all
  // later sampling.
  busy.fetch_sub(1);
  return answer;
}

uint32_t ShellExecuteAndWait(std::u16string_view file, std::u16string_view parameters, uint32_t* exit_code, bool wait,
                             std::u16string_view working_dir, bool show, uint32_t wait_ms, bool* still_running) {
  if (file.empty()) return kErrorFileNotFound;
  pp::SpawnOptions options;
  // A program the run does not wait for is not part of it (the client the
  // run hands over to, the uninstaller of a cancelled install): in a session
  // of its own, what stops the run (Ctrl-C on its terminal, a signal to its
  // group) does not end it, as a console's Ctrl-C does not reach a program
  // that Windows' shell started.
  options.new_session = !wait;
  if (!working_dir.empty()) {
    const auto dir = platform::fs::ToHostPath(working_dir);
    if (!dir || !platform::fs::IsDirectory(working_dir)) return kErrorDirectory;
    options.working_dir = *dir;
  }
  int error = 0;
  std::optional<ProcessHandle> child;
  if (IsUrl(file)) {
    child = pp::ShellOpen(WideToUtf8(file), &error);
  } else {
    const auto host = platform::fs::ToHostPath(file);
    if (!host || !platform::fs::Exists(file)) return kErrorFileNotFound;
    // The execute permission decides, not the name: an executable file is spawned whatever its
    // extension, and only one without the permission is tested for a program's extension below.
    // Parameters and working folder reach just the spawned program, not the desktop's opener.
    if (platform::fs::IsRegularFile(file) && ::access(host->c_str(), X_OK) == 0) {
      std::vector<std::string> argv{WideToUtf8(file)};
      for (auto& a : SplitParameters(parameters)) argv.push_back(std::move(a));
      child = pp::Spawn(*host, argv, options, &error);
    } else if (platform::fs::IsRegularFile(file) && IsProgramName(file)) {
      // A program that may not run is not a document to open: starting it
      // fails, as it does on Windows.
      return pp::Win32ErrorFromErrno(EACCES);
    } else {
      child = pp::ShellOpen(host->string(), &error);  // a document or a folder
    }
  }
  if (!child) return pp::Win32ErrorFromErrno(error);
  // Neither output is written on this path or on a failed start, so callers should set them
  // beforehand.
  if (!wait) return 0;

  std::optional<std::chrono::milliseconds> timeout;
  if (wait_ms != kWaitInfinite) timeout = std::chrono::milliseconds(wait_ms);
  uint32_t code = kStillActive;
  const auto result = child->Wait(timeout, &code);
  // Any result other than an exit counts as still running, and the code is put back to
  // kStillActive whatever the wait stored.
  const bool running = result != pp::WaitResult::kExited;
  if (running) code = kStillActive;
  if (exit_code) *exit_code = code;
  if (still_running) *still_running = running;
  return 0;
}

std::optional<ProcessHandle> StartProcess(std::u16string_view program, std::u16string_view arguments) {
  const auto host = platform::fs::ToHostPath(program);
  if (!host || !platform::winpath::IsAbsolute(program)) return std::nullopt;
  std::u16string command_line = u"\"";
  // The quotes keep a program path with blanks together as the first argument when the line is
  // split again.
  command_line.append(program).append(u"\" ").append(arguments);
  auto argv = pp::ArgvFromCommandLine(command_line);
  if (argv.empty()) return std::nullopt;
  return pp::Spawn(*host, argv);
}

uint32_t RegisterDllSilently(std::u16string_view dll_path) {
  constexpr uint32_t kNotStarted = 0xFFFFFFFF;
  const auto helper = platform::fs::ToHostPath(kRegistrationHelperPath);
  if (!helper) return kNotStarted;
  // The path is one argument of its own: it reaches the helper whole, blanks
  // included, as the quoted path of the helper's command line.
  auto child = pp::Spawn(*helper, {WideToUtf8(kRegistrationHelperPath), "/s", WideToUtf8(dll_path)});
  if (!child) return kNotStarted;
  uint32_t code = kNotStarted;
  // A helper that started but whose exit could not be observed gives the same answer as one that
  // never started.
  if (child->Wait(std::nullopt, &code) != pp::WaitResult::kExited) return kNotStarted;
  return code;
}

}  // namespace base
