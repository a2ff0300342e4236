// The sources of a stop that an end-to-end test sends a running installer
// from outside: the stop signals (a log-out's SIGTERM and SIGHUP, Ctrl-C's
// SIGINT) and the SDK's stop over IPC (install control 2, as the SDK sends
// it). Each is the one process stop inside the installer; the tests of every
// wait take them as a table.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_env.h"
#include "src/impl/install_ipc_messages.h"
#include "testing/test_child.h"

namespace stop_sources {

struct Source {
  const char* name;  // a test name's part
  int signal;        // 0: the SDK's stop over IPC
};
inline void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

inline constexpr Source kTerm{"Term", SIGTERM};
inline constexpr Source kHangUp{"HangUp", SIGHUP};
inline constexpr Source kInterrupt{"Interrupt", SIGINT};
inline constexpr Source kSdkStop{"SdkStop", 0};

// The SDK's stop for the run's app and product (none), from a second
// process; true when an installer took it. The sender has ended when this
// returns, its own receiver's socket gone from the root.
inline bool SendSdkStop() {
  const std::string global = ipc::internal::ProcessElevated() ? "true" : "false";
  auto peer = testing_support::StartTestChild({"send", "20001", std::to_string(ipc::Installer),
                                               std::to_string(kMsgInstallCtrl), R"({"code":2})", "--global", global},
                                              std::filesystem::path(NUVAREL_BIN_DIR) / "ipc_peer");
  if (!peer || peer->ReadLine() != "1") return false;
  return peer->process.Wait(std::chrono::minutes(1)) == platform::process::WaitResult::kExited;
}

// Sends the stop to the installer of that pid; true when it was sent.
inline bool Send(const Source& source, pid_t pid) {
  return source.signal == 0 ? SendSdkStop() : ::kill(pid, source.signal) == 0;
}

// The line of the installer's log that says it took the stop.
inline std::string LogLine(const Source& source) {
  return source.signal == 0 ? std::string("[user-ctrl] stop")
                            : "signal " + std::to_string(source.signal) + " received: the run stops";
}

}  // namespace stop_sources
