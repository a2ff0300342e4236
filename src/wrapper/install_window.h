// The windowed front end of an install job (class "nuvarel_install", skin
// "nuvare_install_ui.xml", 664x480): its life, the hand-over of every notice
// from other threads to the window thread, the timers and StartInstall.
//
// Threads: the job's install thread, the IPC threads and the watchers reach
// the window only through PostInstallCtrl, PostAppInstallCtrl and
// PostInstallerParamsChange, which copy the record into an owned message;
// the window thread handles it and frees it, and a post to a window that is
// gone frees it at once (the post answers 0). Everything else runs on the
// window thread.
//
// The start page, the cards and the handling of each notice are least forms
// here (marked below) until they are built.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/window.h"
#include "src/wrapper/child_handover.h"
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

  // Least forms of the notice handling, cards, start page and carousel;
  // each logs what reached it.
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
  // Window thread: the child is up; tell the job, then exit after a delay.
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
};
