// What the install window shows and does for a job's notice or a client's
// app-install action, worked out without the window: the progress label's
// text (red for a failure), the bar's value, the close lock, the app-running
// flag, the log lines, the message box, the roll-back and what follows. The
// window applies a plan in this order: lock, label, bar, app-running flag,
// log lines, box, uninstaller, then the follow-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/impl/install_notice.h"

// The colour of a failure text on the progress label (ARGB).
inline constexpr uint32_t kFailureTextColor = 0xFFFF0055;

// What the plans read of the window and the run's configuration.
struct NoticePlanInput {
  double progress_factor = 1.0;  // 0.18 when the window shows the app's progress
  std::u16string install_verb = u"安装";
  std::u16string display_name;  // ui_display_name
  bool app_install_running = false;
  int32_t install_ui = 0;
  int32_t exit_code = 0;  // the run's exit code (an InstErrorCode)
  std::string app_id;
  int32_t app_type = 0;
  std::string sdk_product;
  bool engine_installed_at_start = false;
  bool roll_back_flag = false;  // control flag bit 3
  // An engine this run installed is rolled back on failure.
  bool RollBack() const { return !engine_installed_at_start && roll_back_flag; }
};

// The message box to show (every box here has a confirm button only).
struct PlannedBox {
  std::string card;
  std::u16string title;
  std::u16string content;
  std::u16string confirm_text;
  bool own_parent = true;  // false: no parent, from-card "none_card",
                           // the built-in support group
  bool operator==(const PlannedBox&) const = default;
};

enum class NoticeFollowUp {
  kNone,
  kInstallComplete,  // stage 8
  kStartApp,         // stage 9: app running, client asked to install or start the app, client watcher
  kExit,
  kLaunchAndExit,   // the app is installed
  kCloseWithCode1,  // the app's download paused or removed while running
};

struct NoticePlan {
  // Stages 9 to 12: the rest of the plan holds only when the window's
  // environment-check result handling takes the result.
  bool env_check_result = false;
  std::optional<bool> lock_close;  // true: lock; false: unlock
  std::optional<std::u16string> label;
  bool label_failure = false;  // draw the label in kFailureTextColor
  std::optional<int> bar;
  std::optional<bool> app_install_running;
  std::vector<std::string> log_lines;  // UTF-8, already formatted
  std::optional<PlannedBox> box;
  bool uninstall = false;
  bool sdk_end_install = false;  // "end_install" to the SDK, its mark, the links
  NoticeFollowUp follow_up = NoticeFollowUp::kNone;
};

// The display name of a component type (types 0 to 14; others empty).
std::u16string ComponentDisplayName(int32_t type);
// The red text of a failed or cancelled run.
std::u16string FailureText(int32_t install_ui, int32_t exit_code);

// The plan of a job's notice (OnInstallCtrl). Stages 9 to 12 are planned as
// if their result is acted on; stage 11 and 12 with the failure box.
NoticePlan PlanInstallNotice(const InstallNotice& notice, const NoticePlanInput& in);
// The plan of a client's app-install action (OnAppInstallCtrl); an empty
// plan for another app's notice or an action without handling.
NoticePlan PlanAppInstallNotice(const AppInstallNotice& notice, const NoticePlanInput& in);
