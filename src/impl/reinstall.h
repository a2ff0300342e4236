// Reinstall: the job of a run in which the engine is installed but its
// client lacks the store UI library. It downloads nothing: it puts the
// library back from its backup, redoes the engine's registrations (links,
// the .apk association, the shell context menus, the uninstall entry and URL
// protocol), asks the running client to show itself (IPC 10011) and sends
// the AI assistant query 70001. Without the library the run fails with 107.
//
// It cannot be stopped, paused or resumed: those do nothing, and the front
// end's finish wait ends with the Complete or Error notice Main sends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/retry.h"
#include "src/impl/context_menu.h"
#include "src/impl/install_impl.h"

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

  explicit Reinstall(std::weak_ptr<IInstallNotify> notify);

  // Start, InstallBegin, the repair, then InstallEnd and Complete (0), or
  // the run's exit code 107, the error and completion reports and Error.
  InstErrorCode Main() override;
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  std::string_view Name() const override { return "Reinstall"; }

  // The repair steps; false only when the library was not restored, in which
  // case nothing else is done. Returns after the AI assistant query ended.
  bool Run(const std::u16string& version, const RepairOptions& options);

  void set_timings(Timings timings) { timings_ = std::move(timings); }

 private:
  Timings timings_;
};
