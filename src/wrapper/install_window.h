// The windowed front end of an install job (class "nuvarel_install", skin
// "nuvare_install_ui.xml", 664x480): its life, the hand-over of every notice
// from other threads to the window thread, the timers and StartInstall.
//
// Threads: the job's install thread, the IPC threads and the watchers reach
// the window only through PostInstallCtrl, PostAppInstallCtrl and
// PostInstallerParamsChange, which copy the record into an owned message;
// the window thread handles it and frees it, and a post to a window that is
// gone frees it at once (the post answers 0). Everything else runs on the
// window thread, except the carousel download and the watchers (threads of
// the window's own, see their blocks below).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/base/stop_clock.h"
#include "platform/desktop/window.h"
#include "src/global_config.h"
#include "src/tool/env_check_watcher.h"
#include "src/wrapper/child_handover.h"
#include "src/wrapper/install_notice_plan.h"
#include "src/wrapper/install_ui.h"

class InstallWindow : public InstallUI {
 public:
  static constexpr int kCarouselTimerId = 1;
  static constexpr int kCarouselPeriodMs = 5000;
  static constexpr int kDiskSpaceTimerId = 2;
  static constexpr int kDiskSpacePeriodMs = 3000;
  static constexpr platform::ui::Size kSize{664, 480};
  // The delay between a self-updated child's signal and this window's exit.
  static constexpr int kChildExitTimerId = 3;
  static constexpr int kChildExitDelayMs = 1000;

  explicit InstallWindow(GroupFetch fetch = {});
  ~InstallWindow() override;

  std::string WindowClassName() const override { return "nuvarel_install"; }
  std::string SkinFile() const override { return "nuvare_install_ui.xml"; }
  std::string_view Name() const override { return "InstallWindow"; }
  void InitWindow() override;

  // Creates, shows and runs the window; returns when it is gone.
  void Exec() override;
  // Creates the window at the configured place (or centred) and runs
  // InitWindow; false when the window cannot be made.
  bool CreateInstallWindow();

  // Any thread; 1 when posted, 0 when the window is gone (the copy is freed).
  int PostInstallCtrlRecord(const InstallNotice& notice);
  int PostAppInstallCtrlRecord(const AppInstallNotice& notice);
  int PostInstallerParamsChangeRecord(const InstallerParams& params);
  void PostInstallCtrl(const InstallNotice& notice) override { PostInstallCtrlRecord(notice); }
  void PostAppInstallCtrl(const AppInstallNotice& notice) override { PostAppInstallCtrlRecord(notice); }
  void PostInstallerParamsChange(const InstallerParams& params) override { PostInstallerParamsChangeRecord(params); }

  // Window thread.
  bool OnCustomMessage(platform::ui::Message& message) override;
  void OnDuiMsgNotify(const platform::ui::Notification& notification) override;
  void OnInstallerParamsChange(const InstallerParams& params) override;
  void StartInstall();
  // feedback_icon and feedback_label of the progress page: the feedback tip
  // box with the fetched support group, then the click report.
  void OnClickFeedback(std::string_view element);

  // The notices (install_window_notices.cpp); the start page, the cards
  // and the carousel (install_window_start.cpp).
  void OnInstallCtrl(const InstallNotice& notice) override;
  void OnAppInstallCtrl(const AppInstallNotice& notice) override;
  virtual void ShowStartUI();
  virtual void SwitchCard(std::string_view to, bool legacy);
  virtual void ShowCarouselImage(unsigned index);
  virtual void RefreshDiskSpace();
  virtual void FetchAppDetail();
  virtual void LaunchAndExit();

  bool init_window_done();

  // Life, the window as other processes see it and the self-update's
  // hand-over.
  //
  // The window registered under its class for other processes (a second
  // installer raises it); none before Exec made it or after it is gone.
  // Any thread.
  std::optional<platform::window::Handle> GetWindowHandle() override;
  // Window thread: the show and bring-to-front requests of other processes,
  // then the base's messages.
  bool HandleCustomMessage(platform::ui::Message& message) override;
  // The parent's side of a self-update: listens for the child's signal and
  // answers the id and one-time token to put on the child's command line
  // ("--parent-installer-window-handle", "--handover-token"); nullopt when
  // the listener cannot start. ExpectChild names the spawned child's pid.
  // Any thread (the job's install thread asks).
  std::optional<ChildHandOver> StartChildHandOver() override;
  void ExpectChild(int32_t pid) override;
  const child_handover::Listener* handover() const { return handover_.get(); }
  // Window thread: the child is up; tell the job, then stop the run
  // (StopRun) after a delay.
  void OnChildInstallerNotifyWindowClose();

 protected:
  platform::ui::Control* mini_btn = nullptr;
  platform::ui::Control* app_label = nullptr;
  platform::ui::Control* app_install_name_label = nullptr;
  platform::ui::Edit* install_path_edit = nullptr;
  platform::ui::Control* left_space_label = nullptr;
  platform::ui::Control* space_info_layout = nullptr;
  platform::ui::Button* expand_btn = nullptr;
  platform::ui::Option* start_menu_option = nullptr;
  platform::ui::Option* desktop_link_option = nullptr;
  platform::ui::Option* auto_start_option = nullptr;
  unsigned carousel_index = 0;
  std::u16string app_logo_path;
  std::u16string install_directory;

  // Start page, options, install folder and carousel (install_window_start.cpp).
  // The carousel pictures are downloaded by a thread of the window's own
  // (started by InitWindow, stopped and joined when the window goes): it
  // works on a copy of the configured list and posts the finished list to
  // the window thread, which alone writes the configuration's list.
 public:
  static constexpr uint32_t kWmCarouselDownloaded = platform::ui::kMessageUser + 50;
  // The answer of the request for the app's details (the space the install
  // needs), asked by a thread of the window's own: the window thread never
  // waits on the web API.
  static constexpr uint32_t kWmAppInfoReady = platform::ui::kMessageUser + 51;
  void ShowLogo();
  void UpdateMainButton(bool enable) override;
  void RefreshMainButton(bool authorized);
  // The same with the state of authorize_option.
  void RefreshMainButton() override;
  void SetInstallButtonEnabled(bool enable);
  void OnClickOptionAuthorize() override;
  void OnClickOptionStartMenu();
  void OnClickOptionDesktopLink();
  void OnClickOptionAutoStart();
  void OnClickExpand();
  void OnClickButtonBrowse();
  void ResetCarousel();
  void LoadAppLogo();
  // The clicks of the start page and the custom card; false for a control
  // that is none of theirs.
  bool OnStartPageClick(const std::string& name);
  // Window thread: the carousel thread's finished list.
  virtual void OnCarouselDownloaded(std::vector<CarouselImage> images);
  // Window thread: the app's details as the request answered (empty when
  // it failed); the space row follows.
  void OnAppInfoReady(std::string app_info);
  bool enough_space() const { return enough_space_; }

 protected:
  // The feedback tip box over this window; its close code.
  virtual uint32_t ShowFeedbackBox();
  // "install_to_disk_event" for the drive of the configuration's install
  // folder, as the install starts.
  void ReportInstallDisk(const GlobalConfig& config);
  // InitWindow's share: logo, brand hint, space row, disk kind, carousel.
  void InitStartPage();
  void StartCarouselDownload();
  // Asks for the app's details on the window's own thread when the run has
  // not asked yet (at most once per window).
  void StartAppInfoRequest();
  // left_space_label's text and colour and the enough-space flag for folder.
  void ShowLeftSpace(const std::u16string& folder);
  void ShowDiskKind(const std::u16string& folder);

  bool enough_space_ = true;
  bool install_btn_images_set_ = false;
  std::jthread carousel_thread_;
  std::jthread app_info_thread_;

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool init_window_done_ = false;
  bool install_started_ = false;
  // Guards handover_ and outer_handle_, which the install thread reaches.
  std::mutex outer_mutex_;
  std::unique_ptr<child_handover::Listener> handover_;

  // The registration other processes find (class "nuvarel_install"); its
  // reader thread turns their requests into posts to the toolkit window.
  void RegisterOuterWindow();
  void UnregisterOuterWindow();
  void ReadOuterWindow();
  std::optional<platform::window::Window> outer_window_;
  std::optional<platform::window::Handle> outer_handle_;  // guarded by outer_mutex_
  std::atomic<bool> outer_stop_{false};
  std::thread outer_reader_;

  // Stage notices, the environment-check result, completion and the
  // hand-over to the client (install_window_notices.cpp). The two watchers
  // run on threads of their own and reach the window only through its
  // handle; both are stopped and joined when replaced and when the window
  // object goes.
 public:
  // The client-exit watcher's news: the client is gone.
  static constexpr uint32_t kWmClientExited = platform::ui::kMessageUser + 41;
  static constexpr int64_t kClientWatchPeriodNs = 5'000'000'000;

  // Whether an environment-check result (its stage) is to be discarded:
  // only the first result of a run that asked for the check is acted on;
  // acting on it stops the environment-check watcher.
  bool HandleCheckEnvironmentResult(int32_t stage);
  // Stage 11 or 12: the failure box, the roll-back, the exit.
  void OnCheckEnvironmentFailed(const InstallNotice& notice);
  // Stage 8 (and the job-less start): links, then the environment check,
  // the client's app install (105 on failure) or LaunchAndExit.
  void InstallComplete();
  // (Re)starts the client-exit watcher.
  void StartClientExitWatcher();
  // The client-exit watcher's body: first look 10 s after the start, then
  // every 5 s; once no NuvarelStore.exe runs, posts kWmClientExited.
  static void WaitForClientExit(std::stop_token stop, base::StopClock& clock, platform::ui::WindowHandle window);
  // Window thread: the client is gone; the run completes.
  void OnClientExited();
  bool env_check_watcher_running() const { return env_check_watcher_ != nullptr; }

 protected:
  NoticePlanInput NoticeInput() const;
  // Applies a plan in its order; its log lines carry the caller's name.
  void ApplyNoticePlan(const NoticePlan& plan, std::source_location where = std::source_location::current());

  // The clock of the client-exit watcher (a test may give a virtual one).
  base::StopClock* client_watch_clock = &base::SteadyStopClock();
  bool env_check_result_handled = false;

 private:
  // What the environment-check watcher posts through: the window's handle.
  std::unique_ptr<IInstallNotify> env_check_poster_;
  // Declared last: destroyed (stopped and joined) first.
  std::unique_ptr<EnvCheckWatcher> env_check_watcher_;
  std::jthread client_exit_watcher_;
};
