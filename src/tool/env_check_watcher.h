// The watcher of the client's environment check. After the install has
// handed the check to the engine's client (NuvarelStore.exe), a thread
// waits for the client's web view to be ready (up to 15 tries, 2 s apart,
// skipped when the client already ran), then asks the client every 2 s
// whether the check is alive: the client must answer "state" true and its
// last heartbeat (message 50005, result 1) must be at most 3 s old. When the
// check has looked dead more than 15 times in a row, the front end gets one
// notice of stage EnvironmentCheckTimeout and the thread ends.
//
// Time is EnvCheckClock (src/impl/install_ipc_messages.h), the clock the
// heartbeat is stamped with. The sleeps end at once on a stop request; a
// query under way still runs to its answer or its 1 s time-out, so a stop
// takes effect within about 1 s.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <thread>

#include "src/impl/install_notify.h"

// The client's answer to the state query.
struct StoreState {
  bool state = false;
  std::optional<bool> webview_loaded;
};
// "state" must be a boolean (else the JSON library's exception); a present
// "webview_loaded" must be a boolean too.
void from_json(const nlohmann::json& j, StoreState& state);

inline constexpr int kEnvCheckWebviewTries = 15;
inline constexpr int64_t kEnvCheckIntervalNs = 2'000'000'000;
inline constexpr int kEnvCheckFailureLimit = 15;  // one more ends the watch
inline constexpr int64_t kEnvCheckHeartbeatAgeNs = 3'000'000'000;
inline constexpr int kStoreStateQueryId = 1;
inline constexpr uint64_t kStoreStateQueryTimeoutMs = 1000;

// Both ask the running client (false at once, "process not exist", when
// none runs) and block for up to the query's time-out.
// The client reports its state true and its web view loaded.
bool IsWebviewReady();
// The client reports its state true and the last heartbeat is at most
// 3 s old on EnvCheckClock (none yet counts as too old).
bool IsEnvironmentCheckWorking();

// The body of the watcher thread. `notify` receives the timeout notice
// through PostInstallCtrl; it must outlive the thread.
void RunEnvCheckWatcher(std::stop_token stop, bool store_was_running, IInstallNotify* notify);

// The watcher's thread: started by the constructor, asked to stop and
// joined by Stop and by the destructor (a replaced watcher is stopped and
// joined the same way).
class EnvCheckWatcher {
 public:
  EnvCheckWatcher(bool store_was_running, IInstallNotify* notify);
  ~EnvCheckWatcher();
  EnvCheckWatcher(const EnvCheckWatcher&) = delete;
  EnvCheckWatcher& operator=(const EnvCheckWatcher&) = delete;

  // Requests the stop and waits for the thread to end.
  void Stop();

 private:
  std::jthread thread_;
};
