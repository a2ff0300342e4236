// The records a front end receives: InstallNotice, one step of the job (or
// of an environment check), and AppInstallNotice, one app-install action
// that the engine's client reported. Both are passed by reference; a front
// end that keeps one copies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/impl/job_stage.h"

struct InstallNotice {
  InstallNotice() = default;
  explicit InstallNotice(InstallStage s) : stage(s) {}

  InstallStage stage = InstallStage::None;
  std::optional<int32_t> component_type;  // a ComponentType number
  std::optional<double> percent;          // 0 to 100, never NaN
  std::optional<uint64_t> component_count;
  std::optional<std::string> detail;  // UTF-8

  bool operator==(const InstallNotice&) const = default;
};

// Built by the app-install-state handler from a received AppInstallState:
// action is the status mapped to its action word.
struct AppInstallNotice {
  std::string pkgname;
  std::string action;
  std::string percent;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<int32_t> game_type = 0;                             // 0 when the state has none
  std::optional<std::string> engine_name = std::string("UNKNOWN");  // when the state has none
  std::optional<int32_t> code;
  std::optional<int32_t> new_code;

  bool operator==(const AppInstallNotice&) const = default;
};
