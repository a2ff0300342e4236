// The window driver as a program, for scripts (scripts/demo.sh --window):
//   window_driver [--pid N] [--timeout SECONDS] COMMAND ...
//     wait CLASS CONTROL       until the class's window shows the control
//     enabled CLASS CONTROL    until it shows the control enabled
//     progress CLASS CONTROL N until the progress bar shows at least N
//     click CLASS CONTROL      waits until it is shown and enabled, clicks it
//     shot CLASS FILE          the class's window with every window of its
//                              process over it, as a PNG file
//     gone CLASS               until no window of the class is shown
//     pick FOLDER              picks the folder in the process's folder
//                              chooser (needs --pid)
//     list                     the shown windows and controls, as JSON lines
// Exit code 0 on success, 1 at the deadline (default 30 s) or on failure,
// 2 for a usage error.
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/window_driver/window_driver.h"

namespace {

int Usage() {
  std::cerr << "usage: window_driver [--pid N] [--timeout SECONDS] "
               "(wait|enabled|click CLASS CONTROL | progress CLASS CONTROL N | shot CLASS FILE | gone CLASS | pick "
               "FOLDER | list)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int pid = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  while (args.size() >= 2 && args[0].starts_with("--")) {
    if (args[0] == "--pid") {
      pid = std::atoi(args[1].c_str());
    } else if (args[0] == "--timeout") {
      timeout = std::chrono::milliseconds(static_cast<int64_t>(std::atof(args[1].c_str()) * 1000));
    } else {
      return Usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  std::string error;
  auto screen = window_driver::Screen::Open(&error);
  if (!screen) {
    std::cerr << "window_driver: " << error << "\n";
    return 1;
  }
  const std::string& command = args[0];
  if (command == "list" && args.size() == 1) {
    for (const auto& w : screen->Windows(pid)) {
      nlohmann::json controls = nlohmann::json::array();
      for (const auto& c : w.controls) controls.push_back({{"name", c.name}, {"enabled", c.enabled}, {"text", c.text}});
      std::cout << nlohmann::json{{"class", w.window_class}, {"pid", w.pid}, {"title", w.title}, {"controls", controls}}
                       .dump()
                << "\n";
    }
    return 0;
  }
  if (command == "pick" && args.size() == 2 && pid != 0) return screen->PickFolder(pid, args[1], timeout) ? 0 : 1;
  if (command == "gone" && args.size() == 2) return screen->WaitUntilGone(args[1], pid, timeout) ? 0 : 1;
  if (command == "progress" && args.size() == 4) {
    const int least = std::atoi(args[3].c_str());
    const auto window = screen->WaitFor(
        args[1], pid,
        [&](const window_driver::ShownWindow& w) {
          const auto* c = w.Find(args[2]);
          return c && c->value && *c->value >= least;
        },
        timeout);
    return window ? 0 : 1;
  }
  if (args.size() != 3) return Usage();
  if (command == "wait") return screen->WaitForControl(args[1], pid, args[2], false, timeout) ? 0 : 1;
  if (command == "enabled") return screen->WaitForControl(args[1], pid, args[2], true, timeout) ? 0 : 1;
  if (command == "click") {
    const auto window = screen->WaitForControl(args[1], pid, args[2], true, timeout);
    return window && screen->Click(*window, args[2]) ? 0 : 1;
  }
  if (command == "shot") {
    const auto window = screen->Find(args[1], pid);
    if (!window) return 1;
    std::vector<window_driver::ShownWindow> shown{*window};
    for (const auto& w : screen->Windows(window->pid)) {
      if (w.stacking > window->stacking) shown.push_back(w);
    }
    return screen->SavePng(window_driver::Screen::Around(shown), args[2]) ? 0 : 1;
  }
  return Usage();
}
