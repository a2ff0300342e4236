/*
 * Answers whether the desktop is shared by asking the cheap question first, the environment, and
 * listing the processes only when that says no. The detector takes its clock and both checks as
 * functions, so the caching logic runs the same on the machine's sources and on substituted ones.
 */
#include "src/report/shared_screen.h"

#include <cstdlib>

#include "platform/process/process.h"

namespace param {

bool InRemoteSession() {
  for (const char* name : kRemoteSessionVariables) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as not set.
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

bool IsRemoteControlProcess(std::u16string_view exe_name) {
  for (const std::u16string_view name : kRemoteControlProcesses) {
    if (platform::process::ExeNameEquals(exe_name, name)) return true;
  }
  return false;
}

SharedScreenDetector::Sources SharedScreenDetector::SystemSources() {
  Sources sources;
  sources.now = [] { return std::chrono::steady_clock::now(); };
  sources.remote_session = &InRemoteSession;
  sources.process_names = [] {
    std::vector<std::u16string> names;
    for (auto& entry : platform::process::Snapshot()) names.push_back(std::move(entry.exe_name));
    return names;
  };
  return sources;
}

SharedScreenDetector& SharedScreenDetector::GetInstance() {
  // Never deleted, so a thread that still reports while the process exits finds it and its mutex
  // intact.
  static SharedScreenDetector* const detector = new SharedScreenDetector(SystemSources());
  return *detector;
}

bool SharedScreenDetector::IsSharedScreen() {
  // Held during the snapshot too, so callers arriving together wait for one answer.
  std::lock_guard lock(mutex_);
  const auto now = sources_.now();
  // Kept for at most 9,999,999,999 ns: an answer 10 s old is taken anew.
  if (have_ && now - taken_ < std::chrono::seconds(10)) return kept_;
  bool shared = sources_.remote_session();
  if (!shared) {
    for (const std::u16string& name : sources_.process_names()) {
      if (IsRemoteControlProcess(name)) {
        shared = true;
        break;
      }
    }
  }
  have_ = true;
  kept_ = shared;
  taken_ = now;
  return shared;
}

bool IsSharedScreen() { return SharedScreenDetector::GetInstance().IsSharedScreen(); }

}  // namespace param
