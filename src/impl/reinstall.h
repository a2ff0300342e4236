// Reinstall: the job of a run in which the engine is installed but its
// client lacks the store UI library. It downloads nothing: it puts the
// library back from its backup, redoes the engine's registrations (links,
// the .apk association, the shell context menus, the uninstall entry and URL
// protocol), asks the running client to show itself (IPC 10011) and sends
// the AI assistant query 70001. When the library cannot be put back (no
// backup, or a copy that fails), the repair hands the run to a job that
// installs the client again (Install by default), so that the engine ends
// complete instead of failing the same way on every later run; without such
// a job the run fails with 107.
//
// The repair itself cannot be stopped, paused or resumed: those do nothing,
// and the front end's finish wait ends with the Complete or Error notice
// Main sends. Once the run is handed to the install job, they reach it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/retry.h"
#include "src/impl/context_menu.h"
#include "src/impl/job_base.h"

struct InstallConfig;

// What the repair redoes, from the install configuration.
struct RepairOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;  // pullup_type 1
  std::optional<bool> show_tray;         // pullup_type other than 3
};

// The data of IPC message 10011 to the client.
struct ClientShowRequest {
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};
// "show_tray" and "show_main_window" as booleans, each only when set.
void to_json(nlohmann::json& j, const ClientShowRequest& request);

// IPC ids of the repair's messages; fixed by their receivers.
inline constexpr int32_t kClientShowMsgId = 10011;
inline constexpr int32_t kAiAssistantQueryId = 70001;
inline constexpr uint64_t kAiAssistantQueryTimeoutMs = 2000;

// The options of a configuration.
RepairOptions MakeRepairOptions(const InstallConfig& config);

class Reinstall : public InstallImpl {
 public:
  // The waits a test shortens: the pause between library copies, the
  // limit for each context-menu program and the wait for the AI assistant's
  // answer.
  struct Timings {
    base::RetrySleeper retry_sleeper = base::SleepSteady;
    std::chrono::milliseconds program_wait = kContextMenuProgramWait;
    std::chrono::milliseconds assistant_wait = std::chrono::milliseconds(kAiAssistantQueryTimeoutMs);
  };

  // Makes the job that installs the client again, on the repair's front end.
  using InstallJobFactory = std::function<std::shared_ptr<InstallImpl>(std::weak_ptr<IInstallNotify>)>;

  explicit Reinstall(std::weak_ptr<IInstallNotify> notify);

  // Start, InstallBegin, the repair, then InstallEnd and Complete (0); a
  // repair whose "Installed" cannot be stored ends with NotifyInstallEnd's
  // code and Error instead. When the library is not restored: the install
  // job's Main and its result, or, without an install job, the run's exit
  // code 107, the error and completion reports and Error.
  InstErrorCode Main() override;
  // Nothing during the repair; passed on to the install job once it runs
  // (a stop that came before reaches it as it starts).
  void Stop() override;
  void Pause() override;
  void Resume() override;
  std::string_view Name() const override { return "Reinstall"; }

  // The repair steps; false only when the library was not restored, in which
  // case nothing else is done. Returns after the AI assistant query ended.
  bool Run(const std::u16string& version, const RepairOptions& options);

  void set_timings(Timings timings) { timings_ = std::move(timings); }
  // Empty: no install job, the repair fails with 107.
  void set_install_job_factory(InstallJobFactory factory) { install_job_factory_ = std::move(factory); }

 private:
  // The install job the run was handed to, when there is one.
  std::shared_ptr<InstallImpl> InstallJob();
  InstErrorCode RunInstallJob();

  Timings timings_;
  InstallJobFactory install_job_factory_;
  std::mutex install_job_mutex_;
  std::shared_ptr<InstallImpl> install_job_;  // guarded by install_job_mutex_
  bool stopped_ = false;                      // guarded by install_job_mutex_
};
