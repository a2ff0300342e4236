// The report flags handed to the client with its start commands: whether the
// installer shows the app's progress, whether the run is about the engine
// itself and whether an environment check was asked for. They are taken from
// the run's control flags once, at the first call in the process, and never
// read again, so every command of a run carries the same flags.
#pragma once

#include <nlohmann/json.hpp>

struct ReportInfoFlags {
  bool is_show_progress = false;    // control flag bit 2
  bool is_relate_engine = false;    // control flag bit 1
  bool is_request_envtest = false;  // control flag bit 0
};

// An object with the three keys as JSON booleans.
void to_json(nlohmann::json& j, const ReportInfoFlags& flags);

// The flags of GlobalConfig's control flags as they were at the first call
// (thread-safe).
ReportInfoFlags GetReportInfoFlags();
