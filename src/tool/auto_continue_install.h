// The continue-install task: a saved install configuration that a later run,
// started with --auto-continue-install, takes as its install source. The
// task file is "task.json" in the folder "continue_install_task" of the data
// folder; the Run value "NuvarelInstaller" of the current user starts that
// run at the next log-on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ContinueInstallTask {
  int32_t count = 0;  // saves in a row; 1 or 2 may be resumed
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

// The saved task, reported with action 3; nullopt (nothing reported) when the
// data folder or the file is missing or the file does not hold a task.
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();

// Deletes the Run value and the task file, then reports action 1 with the
// deletion's system error code (0 when deleted). Without a data folder or a
// task file only the Run value goes and nothing is reported.
void RemoveContinueInstallTask(const std::string& from_source, int32_t count, int32_t extra_code);

// Sends "auto_continue_install" with the action, result, count and extra
// code, the installer's own name, the install-source text and its "app_id"
// (as "pkgname" and "app_id"; empty when the text has no string "app_id").
void report(int32_t action, int32_t result, const std::string& from_source, int32_t count, int32_t extra_code);

// The task file's path (Windows form) under the given data folder.
std::u16string ContinueInstallTaskFile(const std::u16string& data_folder);
