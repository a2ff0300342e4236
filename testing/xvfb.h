// A private X server for one test: Xvfb on a display number it picks itself
// (so parallel tests never share one), named by DISPLAY while the object
// lives, stopped afterwards. Tests that need X start their own, so they run
// the same in CI where there is no display.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace testing_support {

class ScopedXvfb {
 public:
  // A 1280 x 1024 screen of 24-bit colour.
  ScopedXvfb();
  ~ScopedXvfb();
  ScopedXvfb(const ScopedXvfb&) = delete;
  ScopedXvfb& operator=(const ScopedXvfb&) = delete;

  // False (and why in error()) when Xvfb is missing or did not come up.
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::process::Process> server_;
  std::string display_;
  std::string error_;
  std::optional<std::string> previous_;
};

// Runs an X client tool (such as xdotool) from /usr/bin on the display with
// the arguments; its exit code, or nullopt when it could not start or did
// not end within 30 s.
std::optional<int> RunXTool(const std::string& tool, const std::vector<std::string>& args);

}  // namespace testing_support
