// Helpers for other processes: finding them by executable name, reading
// their command line and processor usage, the running program's folder and
// name, and starting programs (through the shell's "open", directly, and the
// silent registration of a component).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace base {

// A process handle; it closes itself when it goes out of scope.
using ProcessHandle = platform::process::Process;

// Every running process whose executable file name is `name` (ASCII letters
// compared without case; a bare file name such as "NuvarelStore.exe").
// Processes that cannot be opened are skipped.
std::vector<ProcessHandle> OpenProcessesByName(std::u16string_view name);
// Id of the first such process in snapshot order; 0 when there is none.
uint32_t GetProcessIdByName(std::u16string_view name);

// The process's command line, when it has arguments beyond its program
// (false for a bare program, quoted or not). At most 260 units are read.
bool GetProcessCommandLine(const ProcessHandle& process, std::u16string* command_line);
// The same rule on a process's arguments: joined the Windows way, cut at 260
// units, false without an argument beyond the program.
bool CommandLineFromArguments(const std::vector<std::u16string>& args, std::u16string* command_line);

// Folder of the module holding this code, without a trailing separator
// (Windows form); empty on failure.
std::u16string GetModuleDirectory();
// The running executable's file name without folder and last extension.
std::u16string GetExeStem();
// The stem rule on its own: after the last '\' or '/', cut at the last '.'.
std::u16string ExeStemOf(std::u16string_view path);

// Samples one process's share of the whole machine's processor time.
struct ProcessCpuUsage {
  uint64_t system_kernel_time = 0;
  uint64_t system_user_time = 0;
  uint64_t process_kernel_time = 0;
  uint64_t process_user_time = 0;
  int16_t percent = -1;
  uint64_t last_sample_tick = 0;
  std::atomic<int32_t> busy{0};
  uint32_t process_id = 0;

  explicit ProcessCpuUsage(uint32_t pid = 0) : process_id(pid) {}

  // The last computed percent; a new one when more than 250 ms have passed
  // since the previous sample. -1 until two samples exist.
  int16_t Sample();
};

// Wait times of ShellExecuteAndWait.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;
// The exit code a process reports while it still runs.
inline constexpr uint32_t kStillActive = 259;

// Opens `file` the shell's way: a program file is started with the
// parameters as its command-line arguments; a URL or a document goes to the
// desktop's opener. With wait, waits up to wait_ms (kWaitInfinite: no limit)
// and stores the exit code, or kStillActive when the wait ran out; then
// *still_running, when given, tells the two apart (259 is also a legal exit
// code). A program file started without wait runs in a session of its own,
// out of reach of what stops this process's group. Answers 0, 2 for an empty file
// text or a file that is not there, or the Win32 error of the start.
uint32_t ShellExecuteAndWait(std::u16string_view file, std::u16string_view parameters, uint32_t* exit_code, bool wait,
                             std::u16string_view working_dir, bool show, uint32_t wait_ms,
                             bool* still_running = nullptr);

// Starts `"<program>" <arguments>` without waiting; the program path must be
// absolute. none when it could not be started.
std::optional<ProcessHandle> StartProcess(std::u16string_view program, std::u16string_view arguments);

// Where the system's registration helper lives: "C:\Windows\System32\regsvr32.exe".
inline constexpr std::u16string_view kRegistrationHelperPath = u"C:\\Windows\\System32\\regsvr32.exe";
// Runs the registration helper by its absolute path with "/s" and the DLL
// path, waits for it and answers its exit code; 0xFFFFFFFF when it could not
// be started.
uint32_t RegisterDllSilently(std::u16string_view dll_path);

}  // namespace base
