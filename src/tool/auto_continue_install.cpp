/*
 * Keeps one pending install on disk as a JSON object and in the registry as a log-on entry, and
 * reports saves, reads and removals. Saving the task and registering the log-on entry are separate
 * calls, so a resumed install needs both. Reading returns the task with its count unchecked.
 * Removal and set-aside both take the log-on entry away before they look at the file. The JSON
 * converters throw, while the reader and the reporter catch json::exception, so bad text ends as
 * nullopt or an empty id.
 */
#include "src/tool/auto_continue_install.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/base/cmd_util.h"
#include "common/base/encoding.h"
#include "common/base/process_util.h"
#include "common/base/registry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/fs.h"

using nlohmann::json;

namespace {

// Setting and both deletions must use this same key and value name, or an entry would stay behind
// and start the launcher at each log-on.
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t kRunValue[] = u"NuvarelInstaller";
// Saves in a row at which a task is refused.
constexpr int32_t kContinueInstallLimit = 3;
// A task holds one install-source text; anything larger is not ours.
constexpr uint64_t kMaxTaskFileBytes = 4u << 20;

// Raises the library's own type_error, so a wrong type reaches the same json::exception handlers
// as a parse error or a missing key.
[[noreturn]] void ThrowTaskTypeError(const json& value, const char* expected) {
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// Any number (floating ones truncated toward zero and held within the
// type's range) or a boolean.
template <typename T>
T ReadNumberOrBool(const json& value) {
  // Booleans are taken first because is_number() is false for them; true reads as 1.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) ThrowTaskTypeError(value, "number");
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The comparison is negated so that NaN also returns the minimum instead of reaching the cast,
    // which would be undefined for it. As uint32_t, -3.5 becomes 0.
    if (!(d > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
    // The bound is one past the maximum, 2^31 for int32_t and 2^32 for uint32_t, both exact in a
    // double. 3e9 becomes 2147483647 as int32_t but stays 3000000000 as uint32_t.
    if (d >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
  }
  if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
  return static_cast<T>(value.get<int64_t>());
}

std::string ReadTaskString(const json& value) {
  if (!value.is_string()) ThrowTaskTypeError(value, "string");
  return value.get<std::string>();
}

// System error code of a failed deletion, in the codes Windows reports.
int32_t DeleteErrorCode(int error) {
  switch (error) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENOTEMPTY:
    case EROFS:
      return 5;  // ERROR_ACCESS_DENIED
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

}  // namespace

// Found by the library through argument-dependent lookup when json(task) is built, so it must stay
// in the struct's namespace.
void to_json(json& j, const ContinueInstallTask& task) {
  j = json{{"count", task.count},
           {"display_name", task.display_name},
           {"installer_param", task.installer_param},
           {"timestamp", task.timestamp}};
}

// Fields are filled one after another, so a throw partway leaves the task half filled;
// TryGetContinueInstallTaskInfo then drops it.
void from_json(const json& j, ContinueInstallTask& task) {
  task.count = ReadNumberOrBool<int32_t>(j.at("count"));
  task.display_name = ReadTaskString(j.at("display_name"));
  task.installer_param = ReadTaskString(j.at("installer_param"));
  task.timestamp = ReadNumberOrBool<uint32_t>(j.at("timestamp"));
}

std::u16string ContinueInstallTaskFile(const std::u16string& data_folder) {
  return JoinPath(JoinPath(data_folder, u"continue_install_task"), u"task.json");
}

bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task) {
  // The limit is tested before any file access, so a refused save leaves an earlier task
  // untouched: count 2 goes on, count 3 stops here.
  if (task.count >= kContinueInstallLimit) {
    LogCallSite("save continue install task limit! {} {}")(task.count, kContinueInstallLimit);
    report(2, 1, task.installer_param, task.count, 0);
    return false;
  }
  const std::u16string data = MultiInst::GetInstance().GetDataPath(true);
  if (!platform::fs::IsDirectory(data)) {
    LogCallSite("data dir not exist")();
    report(2, 2, task.installer_param, task.count, 0);
    return false;
  }
  const std::u16string folder = JoinPath(data, u"continue_install_task");
  // A plain file with the folder's name fails the first test and then the creation, which gives
  // result 0.
  if (!platform::fs::IsDirectory(folder) && !platform::fs::CreateDirectories(folder)) {
    report(2, 0, task.installer_param, task.count, 0);
    return false;
  }
  const std::u16string file = ContinueInstallTaskFile(data);
  // The task names what to install; only its user reads it.
  if (!platform::fs::WriteFileAtomic(file, json(task).dump(-1, ' ', false, json::error_handler_t::replace), 0600)) {
    LogCallSite("file save fail {}")(base::WideToUtf8(file));
    return false;
  }
  LogCallSite("save task info {}")(base::WideToUtf8(file));
  report(2, 1, task.installer_param, task.count, 0);
  return true;
}

std::u16string InstallerAutoStartCommand() {
  const std::u16string launcher =
      JoinPath(MultiInst::GetInstance().GetComponentRootPath(kComponentClient, false), u"NuvarelLauncher.exe");
  // The quotes keep a launcher path with blanks, such as one under "Program Files", together as
  // one program name.
  return u"\"" + launcher + u"\" " +
         base::BuildCommandLine(
             {{"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "NuvarelInstaller.exe"}});
}

bool SetInstallerAutoStart() {
  return base::RegWriteString(HKEY_CURRENT_USER, kRunKey, kRunValue, InstallerAutoStartCommand());
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  const std::u16string data = MultiInst::GetInstance().GetDataPath(false);
  if (!platform::fs::IsDirectory(data)) return std::nullopt;
  std::string text;
  // The read is limited to 4 << 20 = 4194304 bytes.
  if (!platform::fs::ReadFile(ContinueInstallTaskFile(data), &text, kMaxTaskFileBytes)) return std::nullopt;
  ContinueInstallTask task;
  try {
    // Empty text, trailing characters, a missing key and a wrong type all throw here.
    json::parse(text).get_to(task);
  } catch (const json::exception& e) {
    LogCallSite("try get task info. parse json failed e:{}")(e.what());
    return std::nullopt;
  }
  // Reached only after all four fields were read, so this event stands for a readable task, not
  // for one whose count may be resumed.
  report(3, 1, task.installer_param, task.count, 0);
  return task;
}

// The Run value goes first, so the early returns below still stop the launcher from being started
// again.
void RemoveContinueInstallTask(const std::string& from_source, int32_t count, int32_t extra_code) {
  if (!base::RegDeleteValues(kRunKey, {kRunValue}))
    LogCallSite("[ERROR] the continue-install Run value could not be deleted")();
  const std::u16string data = MultiInst::GetInstance().GetDataPath(false);
  if (!platform::fs::IsDirectory(data)) {
    LogCallSite("data dir not exist")();
    return;
  }
  const std::u16string file = ContinueInstallTaskFile(data);
  if (!platform::fs::Exists(file)) {
    LogCallSite("task file not exist")();
    return;
  }
  // Cleared so that a failure that sets no errno maps to 31 rather than to a stale code.
  errno = 0;
  // The error is turned into a code before the logging below can change errno.
  const int32_t code = platform::fs::Remove(file) ? 0 : DeleteErrorCode(errno);
  LogCallSite("remove continue install task file. path {} code {}")(base::WideToUtf8(file), code);
  report(1, code, from_source, count, extra_code);
}

void SetAsideContinueInstallTask() {
  if (!base::RegDeleteValues(kRunKey, {kRunValue}))
    LogCallSite("[ERROR] the continue-install Run value could not be deleted")();
  const std::u16string file = ContinueInstallTaskFile(MultiInst::GetInstance().GetDataPath(false));
  if (!platform::fs::Exists(file)) return;
  // Made once, so that a failed rename can still log the name that was tried.
  const std::u16string suffix = platform::fs::CorruptSuffix();
  const std::optional<std::u16string> kept = platform::fs::SetAside(file, suffix);
  LogCallSite("continue install task damaged: {}, {} {}")(base::WideToUtf8(file),
                                                          kept ? "kept as" : "could not be kept as",
                                                          base::WideToUtf8(kept ? *kept : file + suffix));
}

// Parsing serves only to find the app id; when it fails, the event still goes out with the source
// text unchanged.
void report(int32_t action, int32_t result, const std::string& from_source, int32_t count, int32_t extra_code) {
  std::string app_id;
  try {
    const json source = json::parse(from_source);
    app_id = ReadTaskString(source.at("app_id"));
  } catch (const json::exception& e) {
    LogCallSite("auto continue install. report. parse json failed e:{}")(e.what());
  }
  nuvarel_report::Reporter::GetInstance()->Report("auto_continue_install",
                                                  {{"action", std::to_string(action)},
                                                   {"proc_name", base::WideToUtf8(base::GetExeStem())},
                                                   {"result", std::to_string(result)},
                                                   {"from_source", from_source},
                                                   {"count", std::to_string(count)},
                                                   {"pkgname", app_id},
                                                   {"extra_code", std::to_string(extra_code)},
                                                   {"app_id", app_id}});
}
