// The fixture of the windowed end-to-end tests: the built NuvarelInstaller
// with its window on a private X server (testing/xvfb.h), against the fake
// backend (web API, downloads, report collector; testing/fake_backend) whose
// client archive starts the fake client, in a fresh root. The test drives
// the window as a user does, through the pointer at the centre of a named
// control (testing/window_driver), saves a screenshot of every card and box
// it passes to build/screenshots/<test>/NN-<card>.png, and reads what the run
// left: the events the collector received, in the order they were raised,
// the log, the fake client's starts.
//
// Every wait has a deadline; nothing sleeps for a fixed time.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/process/process.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_client.h"
#include "testing/fake_collector/fake_collector.h"
#include "testing/process_stacks.h"
#include "testing/range_server/range_server.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"
#include "testing/window_driver/window_driver.h"
#include "testing/xvfb.h"

namespace windowed_install {

inline constexpr char kInstallWindow[] = "nuvarel_install";
inline constexpr char kMessageBox[] = "nuvarel_install_messagebox";
// Bounds a hang only: a window or event that comes at all comes well before.
inline constexpr std::chrono::seconds kDeadline{120};

// The value of a key of a received event ("<absent>" when it has none).
inline std::string Param(const fake_collector::ReceivedEvent& event, const std::string& key) {
  for (const auto& [k, v] : event.params) {
    if (k == key) return v;
  }
  return "<absent>";
}

class WindowedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    std::string error;
    screen_ = window_driver::Screen::Open(&error);
    ASSERT_TRUE(screen_) << error;
    WriteMachine({});
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    shots_ = std::filesystem::path(NUVAREL_BIN_DIR).parent_path() / "screenshots" /
             (std::string(info->test_suite_name()) + "." + info->name());
    std::error_code ec;
    std::filesystem::remove_all(shots_, ec);
  }
  void TearDown() override {
    for (auto& p : installers_) {
      if (p.Wait(std::chrono::milliseconds(0)) != platform::process::WaitResult::kExited) {
        p.Kill();
        p.Wait(std::chrono::seconds(10));
      }
    }
    ::unsetenv("NUVAREL_DEPLOYMENT");
  }

  // Pins machine facts (machine.json) besides the process scope.
  void WriteMachine(nlohmann::json facts) {
    // Only processes started in this root count for the installer's process
    // snapshots (the client watcher), whatever runs beside the test.
    facts["process_scope"] = "root";
    root_.WriteMachineJson(facts);
  }

  void StartBackend(fake_backend::Options options = {}) {
    options.state_dir = root_.path() / "backend";
    options.runnable_client = true;
    std::string error;
    backend_ = fake_backend::FakeBackend::Start(options, &error);
    ASSERT_TRUE(backend_) << error;
    // The installer takes every NUVAREL_ variable of ours.
    ::setenv("NUVAREL_DEPLOYMENT", backend_->deployment_file().c_str(), 1);
  }

  // Starts the installer (the shipped program unless another is named) on
  // the test's display; its process id.
  // With the sanitizers' settings: the window's fonts come with fontconfig's
  // caches, which the leak checker is told about; and no accessibility bridge
  // (no bus answers it here).
  int StartInstaller(const std::vector<std::string>& args,
                     const std::filesystem::path& program = testing_support::InstallerPath()) {
    auto child = testing_support::StartProgram(program, args);
    EXPECT_TRUE(child);
    if (!child) return 0;
    installers_.push_back(std::move(*child));
    return static_cast<int>(installers_.back().pid());
  }
  // The exit code of the installer started with that pid; nullopt when it
  // does not end before the deadline.
  std::optional<uint32_t> WaitForExit(int pid, std::chrono::milliseconds timeout = kDeadline) {
    for (auto& p : installers_) {
      if (static_cast<int>(p.pid()) != pid) continue;
      uint32_t code = 0;
      if (p.Wait(timeout, &code) != platform::process::WaitResult::kExited) return std::nullopt;
      return code;
    }
    return std::nullopt;
  }

  // The process's window of the class once it shows the control (enabled
  // when asked); fails the test at the deadline.
  window_driver::ShownWindow WaitForControl(int pid, const char* window_class, const char* control,
                                            bool enabled = false) {
    auto window = screen_->WaitForControl(window_class, pid, control, enabled, kDeadline);
    EXPECT_TRUE(window) << window_class << " never showed " << control << Describe(pid);
    return window.value_or(window_driver::ShownWindow{});
  }
  // Waits until the control is shown and enabled, then clicks it.
  void Click(int pid, const char* window_class, const char* control) {
    const auto window = WaitForControl(pid, window_class, control, /*enabled=*/true);
    ASSERT_TRUE(screen_->Click(window, control)) << control;
  }
  // Picks the host folder in the folder chooser the process opened.
  void PickFolder(int pid, const std::filesystem::path& folder) {
    ASSERT_TRUE(screen_->PickFolder(pid, folder, kDeadline)) << "the folder chooser did not take " << folder;
  }
  // Saves the process's windows (the window of the class and every one of
  // the process over it) as the next numbered screenshot.
  void Shot(int pid, const char* window_class, const std::string& card) {
    auto windows = screen_->Windows(pid);
    auto at =
        std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.window_class == window_class; });
    ASSERT_NE(at, windows.end()) << "no " << window_class << " to photograph" << Describe(pid);
    windows.erase(windows.begin(), at);
    const auto file = shots_ / fmt::format("{:02}-{}.png", ++shot_count_, card);
    EXPECT_TRUE(screen_->SavePng(window_driver::Screen::Around(windows), file)) << file;
  }
  // What the process shows now, for failure messages.
  std::string Describe(int pid) {
    std::string out = "\nshown windows:";
    const auto windows = screen_->Windows(pid);
    for (const auto& w : windows) {
      out += "\n  " + w.window_class + ":";
      for (const auto& c : w.controls) out += " " + c.name + (c.enabled ? "" : "(disabled)");
    }
    // A process that shows nothing says where it stands instead.
    if (windows.empty()) out += testing_support::ProcessStacks(pid);
    return out;
  }

  // The events of each installer run (the SDK's session), runs in the order
  // they began, each run's events in the order it raised them (the SDK
  // numbers them as they are handed over; uploads may arrive in any order).
  // Waits first until at least `at_least` events arrived.
  std::vector<std::vector<fake_collector::ReceivedEvent>> Runs(size_t at_least = 0) {
    auto* collector = backend_->collector();
    if (!collector) return {};
    if (at_least) collector->WaitForEvents(at_least, kDeadline);
    std::vector<std::vector<fake_collector::ReceivedEvent>> runs;
    for (auto& e : collector->events()) {
      auto run = std::find_if(runs.begin(), runs.end(),
                              [&](const auto& r) { return Param(r[0], "session_id") == Param(e, "session_id"); });
      if (run == runs.end()) {
        runs.push_back({std::move(e)});
      } else {
        run->push_back(std::move(e));
      }
    }
    auto number = [](const fake_collector::ReceivedEvent& e) { return std::stoll("0" + Param(e, "seq")); };
    for (auto& run : runs) {
      std::stable_sort(run.begin(), run.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const auto& a, const auto& b) { return a[0].event_time < b[0].event_time; });
    return runs;
  }
  // Event codes with the card and element when the event names them
  // ("dt_clck:install_start_card/install_btn"), for comparing sequences.
  static std::vector<std::string> Names(const std::vector<fake_collector::ReceivedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string name = e.event_code;
      const std::string card = Param(e, "card_id");
      const std::string element = Param(e, "element_id");
      if (card != "<absent>" && !card.empty()) name += ":" + card;
      if (element != "<absent>" && !element.empty()) name += "/" + element;
      out.push_back(name);
    }
    return out;
  }
  // Whether `wanted` appears in `names` in this order (other names between).
  static bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted,
                      std::string* missing) {
    size_t at = 0;
    for (const auto& w : wanted) {
      auto found = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), w);
      if (found == names.end()) {
        *missing = w;
        return false;
      }
      at = static_cast<size_t>(found - names.begin()) + 1;
    }
    return true;
  }

  static std::string Log() {
    const auto log =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\nuvarel_install.log");
    return log ? testing_support::ReadHostFile(*log) : std::string();
  }

  testing_support::ScopedRoot root_;
  testing_support::ScopedXvfb xvfb_;
  std::unique_ptr<window_driver::Screen> screen_;
  std::unique_ptr<fake_backend::FakeBackend> backend_;
  std::vector<platform::process::Process> installers_;
  std::filesystem::path shots_;
  int shot_count_ = 0;
};

}  // namespace windowed_install
