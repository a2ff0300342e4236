// The front ends of a run. InstallWrapper is the part every front end shares:
// it solely owns the install job and runs the job's Main on an install
// thread. InstallSilent runs without a window; InstallWindow is the windowed
// front end (window class "nuvarel_install").
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/window.h"
#include "src/impl/install_impl.h"

inline constexpr char16_t kInstallWindowClass[] = u"nuvarel_install";

class InstallWrapper : public IInstallNotify, public std::enable_shared_from_this<InstallWrapper> {
 public:
  InstallWrapper();
  // Destroys the job after its thread has ended.
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Takes the job (or none); the job held before is destroyed.
  void SetJob(std::unique_ptr<InstallImpl> job);
  const InstallImpl* job() const { return job_.get(); }

  // Runs the whole run on the calling (main) thread and returns when it is
  // over; the job's thread has ended by then.
  virtual void Exec() = 0;
  // The front end's name in log lines ("InstallSilent", "InstallWindow").
  virtual std::string_view Name() const = 0;

 protected:
  // Starts the job's Main on the install thread; on_end runs on that thread
  // after Main.
  void StartInstallThread(std::function<void()> on_end = {});
  void JoinInstallThread();
  // Logs that the run hands over to the engine's client; the client launch
  // comes with the install engine.
  void LaunchClient();

  std::unique_ptr<InstallImpl> job_;

 private:
  std::thread install_thread_;
};

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent();
  void Exec() override;
  std::string_view Name() const override { return "InstallSilent"; }
  void PostInstallCtrl(const InstallNotice& notice) override;
  void OnInstallCtrl(const InstallNotice& notice) override;

 private:
  std::mutex notice_mutex_;
};

class InstallWindow : public InstallWrapper {
 public:
  InstallWindow();
  void Exec() override;
  std::string_view Name() const override { return "InstallWindow"; }
  // Queues the notice and wakes the window's message loop, which handles it
  // on the main thread.
  void PostInstallCtrl(const InstallNotice& notice) override;
  void OnInstallCtrl(const InstallNotice& notice) override;

  // Private window messages.
  static constexpr uint32_t kMsgInstallNotice = platform::window::kMsgUser + 1;

 private:
  void DrainNotices();

  std::optional<platform::window::Window> window_;
  std::mutex notice_mutex_;
  std::deque<InstallNotice> notices_;
  // Where notices wake the message loop; other threads read it, so it is
  // kept under notice_mutex_ and cleared before the window goes.
  std::optional<platform::window::Handle> notice_target_;
};
