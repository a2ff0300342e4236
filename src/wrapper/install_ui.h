// The part of the install window that does not depend on its states: the
// controls every state uses, the close lock with its fail-safe timer, the
// quit question, the support-group contact for the boxes, the terms,
// privacy and requirement pages, and the window's end of a run (Exit).
// InstallWindow derives from it and supplies the class, skin, states and
// notices.
//
// Threads: everything runs on the window thread except Exit, which may also
// run on an IPC thread (the SDK's stop): it then posts the window's share of
// the work (hide, end-exposure report) and the close to the window thread.
// The support-group fetch runs on a thread of its own that touches only its
// own shared state; its result is posted to the window and applied on the
// window thread, and dropped when the window is gone. The destructor joins
// that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/data/feedback_config_fetcher.h"
#include "platform/ui/ui_window.h"
#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/window_reports.h"

// Window messages of the install window (in the numbering of their Windows
// forms).
inline constexpr uint32_t kWmInstallCtrl = platform::ui::kMessageUser + 16;
inline constexpr uint32_t kWmAppInstallCtrl = platform::ui::kMessageUser + 17;
inline constexpr uint32_t kWmFeedbackInfoReady = platform::ui::kMessageUser + 18;
inline constexpr uint32_t kWmInstallerParamsChange = platform::ui::kMessageUser + 19;
inline constexpr uint32_t kWmChildInstallerNotifyWindowClose = platform::ui::kMessageUser + 20;
// The window's share of an Exit called on another thread.
inline constexpr uint32_t kWmExitOnWindowThread = platform::ui::kMessageUser + 40;

// "%.2f %s" of the count in B, KB, MB, GB or TB.
std::u16string FormatByteSize(uint64_t bytes);
// Whether the installed engine can run the client's environment check (an
// absent engine counts as able).
bool IsEnvCheckSupported();
// The same for a given engine state and main version.
bool IsEnvCheckSupportedFor(bool engine_installed, std::u16string_view main_version);

// What the quit and refusal boxes are asked to show.
struct TinyBoxRequest {
  std::string_view card;
  std::string_view from_card;
  std::u16string title;
  std::u16string content;
  std::u16string confirm_text;
  std::u16string cancel_text;  // empty: no cancel button
  // A box of no window: no parent and the built-in support group.
  bool no_parent = false;
};

class InstallUI : public platform::ui::Window, public InstallWrapper {
 public:
  static constexpr int kCloseTimerId = 101010;
  static constexpr int kCloseTimerPerComponentMs = 20000;

  using GroupFetch = std::function<KovoGroupCfg(const std::string& scene)>;
  // Registers the job's IPC handlers first, then starts the support-group
  // fetch (FetchKovoGroupCfg unless a test gives its own).
  explicit InstallUI(GroupFetch fetch = {});
  ~InstallUI() override;

  // Binds the shared controls; called by InitWindow once the skin is loaded.
  void InitControls();
  // Hides and disables the close button while locked; the first lock in the
  // window's life starts the fail-safe timer that unlocks it.
  void LockClose(bool locked);
  // The quit box; true when the user confirms.
  bool ConfirmQuit(std::string_view card);

  // The toolkit's close request: kept while the close is locked (unless the
  // run is exiting), let through while exiting, otherwise asked; the user's
  // quit stops the run (StopRun).
  bool OnClose(int code) override;
  void Notify(const platform::ui::Notification& notification) override;
  bool HandleCustomMessage(platform::ui::Message& message) override;

  // Called on the window thread once the fetched support group is in
  // kovo_group_cfg.
  virtual void OnFeedbackInfoReady() {}
  virtual void UpdateMainButton(bool enabled) { (void)enabled; }
  virtual void RefreshMainButton() {}
  // Every posted message; true when handled.
  virtual bool OnCustomMessage(platform::ui::Message& message) = 0;
  virtual void OnDuiMsgNotify(const platform::ui::Notification& notification) = 0;
  virtual void OnClickOptionAuthorize();
  void OnClickLabelAgreement();
  void OnClickLabelPolicy();
  void OnClickButtonConfigReq();

  // The window's end of a run; any thread, any number of times.
  void Exit() override;

  // Window thread.
  const KovoGroupCfg& kovo_group_cfg() const { return kovo_group_cfg_; }
  const ShownCard& current_card() const { return current_card_; }
  bool close_locked() const { return close_locked_; }

 protected:
  // Opens the hand-overs to other threads: the fetch thread may post its
  // result to the window from now on, and an Exit on another thread reaches
  // the window. Called at the end of InitWindow. An Exit that came before
  // found no window to close and left exiting() set, for Exec to see once
  // the window is made: a stop either reaches the window or is seen there.
  void OpenFeedbackGate();
  // The message box behind a seam until the boxes are built into the window
  // toolkit; returns the box's close code.
  virtual int ShowTinyBox(const TinyBoxRequest& request);
  // The stop of the job, once per process whichever front end or thread
  // asks first.
  void StopInstallTaskOnce();

  // Controls bound by InitControls; null until then.
  platform::ui::Control* main_card = nullptr;
  platform::ui::Button* close_btn = nullptr;
  platform::ui::Control* install_start_card = nullptr;
  platform::ui::Button* install_btn = nullptr;
  platform::ui::Option* authorize_option = nullptr;
  platform::ui::Button* agreement_label = nullptr;
  platform::ui::Button* policy_label = nullptr;
  platform::ui::Button* config_req_btn = nullptr;
  platform::ui::Control* installing_card = nullptr;
  platform::ui::Control* installing_precent_label = nullptr;
  platform::ui::Progress* installing_progress = nullptr;

  ShownCard current_card_;
  KovoGroupCfg kovo_group_cfg_;
  std::u16string ui_display_name;
  double progress_factor = 0;
  bool auto_install = false;
  std::u16string install_verb = u"安装";
  bool app_install_running = false;
  bool close_locked_ = false;
  bool close_timer_started = false;
  int64_t start_page_time = 0;

 private:
  // What the fetch thread shares with the window: the window's handle once
  // the gate opens, or the news that there will be none.
  struct FetchState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<platform::ui::WindowHandle> target;
    bool abandoned = false;
  };
  static void FetchFeedbackInfoThread(std::shared_ptr<FetchState> state, GroupFetch fetch);
  void OpenPage(std::string_view element, const std::string& url);
  void ExitOnWindowThread();

  std::shared_ptr<FetchState> fetch_state_ = std::make_shared<FetchState>();
  std::thread fetch_thread_;
  // The window's handle as Exit reads it off the window thread, and the
  // setting of exiting_ there.
  std::mutex exit_mutex_;
  platform::ui::WindowHandle exit_handle_;  // guarded by exit_mutex_
};
