// The continue-install task: a saved install configuration that a later run,
// started with --auto-continue-install, takes as its install source. The
// task file is "task.json" in the folder "continue_install_task" of the data
// folder; the Run value "NuvarelInstaller" of the current user starts that
// run at the next log-on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct ContinueInstallTask {
  int32_t count = 0;            // saves in a row; 1 or 2 may be resumed
  std::string installer_param;  // the install-source JSON text
  std::string display_name;
  uint32_t timestamp = 0;
};

// One compact object with "count", "display_name", "installer_param" and
// "timestamp".
void to_json(nlohmann::json& j, const ContinueInstallTask& task);
// All four keys are required; "count" and "timestamp" take any number or a
// boolean, the texts only strings. Throws the JSON library's exceptions.
void from_json(const nlohmann::json& j, ContinueInstallTask& task);

// A task of count 3 or more is refused (an install continues by itself at
// most twice). Otherwise writes the task file whole, owner-only, through a
// sibling renamed into place, so a crash leaves the old task or the new one.
// Reports action 2: result 1 when written or refused, 2 without a data
// folder, 0 when the task folder cannot be made; a file that cannot be
// written is logged and not reported. True when the file was written.
bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task);

// The current user's Run value "NuvarelInstaller", which starts the client's
// launcher with --auto-continue-install at the next log-on. The result of the
// registry write.
bool SetInstallerAutoStart();
// The Run value's text: the quoted launcher path, a blank and the options.
std::u16string InstallerAutoStartCommand();

// The saved task, reported with action 3; nullopt (nothing reported) when the
// data folder or the file is missing or the file does not hold a task.
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();

// Deletes the Run value and the task file, then reports action 1 with the
// deletion's system error code (0 when deleted). Without a data folder or a
// task file only the Run value goes and nothing is reported.
void RemoveContinueInstallTask(const std::string& from_source, int32_t count, int32_t extra_code);

// For a resumed run that found no usable task: deletes the Run value, so the
// installer is not started again at every log-on, and keeps whatever stands
// at the task file's path (damaged text, a wrong count, a folder, a link) as
// "task.json.corrupt-<unix seconds>", logged, so the next save starts afresh.
void SetAsideContinueInstallTask();
// Sends "auto_continue_install" with the action, result, count and extra
// code, the installer's own name, the install-source text and its "app_id"
// (as "pkgname" and "app_id"; empty when the text has no string "app_id").
void report(int32_t action, int32_t result, const std::string& from_source, int32_t count, int32_t extra_code);

// The task file's path (Windows form) under the given data folder.
std::u16string ContinueInstallTaskFile(const std::u16string& data_folder);
