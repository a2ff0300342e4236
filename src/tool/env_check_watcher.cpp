/*
 * Watches the client from a thread of its own and posts one notice when its environment check
 * looks dead for too long. Both phases of RunEnvCheckWatcher ask through QueryStoreState, which
 * blocks, and then sleep on the shared clock. IsWebviewReady parses the answer strictly, while
 * IsEnvironmentCheckWorking reads one field and adds the age of the last heartbeat, an atomic
 * shared with the code that receives heartbeats. A stop request ends either phase.
 */
#include "src/tool/env_check_watcher.h"

#include <nlohmann/json.hpp>

#include "common/base/process_util.h"
#include "common/ipc/ipc_query.h"
#include "common/ipc/ipc_types.h"
#include "common/log/logger.h"
#include "src/impl/install_ipc_messages.h"

using nlohmann::json;

void from_json(const json& j, StoreState& state) {
  // Filled apart and assigned last, so an exception leaves the caller's state as it was.
  StoreState out;
  // Throws for a missing key or an answer that is no object; IsWebviewReady catches this as
  // json::exception, like the type errors below.
  const json& value = j.at("state");
  if (!value.is_boolean()) throw json::type_error::create(302, "state is not a boolean", &value);
  out.state = value.get<bool>();
  if (j.contains("webview_loaded")) {
    const json& loaded = j.at("webview_loaded");
    if (!loaded.is_boolean()) throw json::type_error::create(302, "webview_loaded is not a boolean", &loaded);
    out.webview_loaded = loaded.get<bool>();
  }
  state = out;
}

namespace {

// The client's answer to the state query; none when the client does not
// run or does not answer (each logged under the asking function's name).
std::optional<json> QueryStoreState(const std::source_location& where = std::source_location::current()) {
  if (base::GetProcessIdByName(u"NuvarelStore.exe") == 0) {
    // The default argument is evaluated at the call, so the log line names the caller and not this
    // helper.
    LogCallSite("process not exist", where)();
    return std::nullopt;
  }
  std::optional<json> answer =
      ipc::IpcQuerier::Query(ipc::AppStore, kStoreStateQueryId, json(nullptr), kStoreStateQueryTimeoutMs, true, false)
          .get();
  if (!answer) LogCallSite("query store state failed. not get value", where)();
  return answer;
}

}  // namespace

bool IsWebviewReady() {
  const std::optional<json> answer = QueryStoreState();
  if (!answer) return false;
  StoreState state;
  try {
    from_json(*answer, state);
  } catch (const json::exception&) {
    LogCallSite("query store json failed")();
    return false;
  }
  // An answer without "webview_loaded" counts as not loaded.
  if (state.state && state.webview_loaded.value_or(false)) return true;
  LogCallSite("query store state failed. value invalid")();
  return false;
}

bool IsEnvironmentCheckWorking() {
  const std::optional<json> answer = QueryStoreState();
  if (!answer) return false;
  // The order matters: each test makes the next one valid, so no exception can arise here. A
  // malformed "webview_loaded" is ignored, so {"state": true, "webview_loaded": 1} passes here
  // although IsWebviewReady rejects it.
  const bool alive = answer->is_object() && answer->contains("state") && answer->at("state").is_boolean() &&
                     answer->at("state").get<bool>();
  if (!alive) {
    LogCallSite("query store state failed. value invalid")();
    return false;
  }
  // Loaded before the clock is read, so a heartbeat arriving in between cannot give a negative
  // age. Relaxed order is enough because no other data is read on the strength of this value.
  const int64_t heartbeat = LastEnvCheckHeartbeat.load(std::memory_order_relaxed);
  // A heartbeat never received is as good as a stale one; exactly 3 s is
  // still alive.
  if (heartbeat == 0 || EnvCheckClock().NowNs() - heartbeat > kEnvCheckHeartbeatAgeNs) {
    LogCallSite("query store state failed. timestamp not match")();
    return false;
  }
  return true;
}

void RunEnvCheckWatcher(std::stop_token stop, bool store_was_running, IInstallNotify* notify) {
  base::StopClock& clock = EnvCheckClock();
  if (!store_was_running) {
    // Using up the tries is no failure of its own: the heartbeat phase follows either way. After a
    // stop the second loop's condition ends the function.
    for (int attempt = 0; attempt < kEnvCheckWebviewTries; ++attempt) {
      if (stop.stop_requested()) break;
      if (IsWebviewReady()) {
        LogCallSite("app store process exist")();
        break;
      }
      LogCallSite("check webview failed")();
      // The last failed try waits too, like every other, before the
      // heartbeat phase asks.
      if (!clock.SleepUntil(clock.NowNs() + kEnvCheckIntervalNs, stop)) break;
    }
  }
  int failures = 0;
  while (!stop.stop_requested()) {
    if (IsEnvironmentCheckWorking()) {
      LogCallSite("check env working success")();
      // Only failures in a row count.
      failures = 0;
    } else {
      LogCallSite("check env working failed")();
      ++failures;
    }
    // With a limit of 15 the fifteenth failure still passes and the sixteenth posts, after fifteen
    // sleeps, so at least 30 s after the first failure of the row.
    if (failures > kEnvCheckFailureLimit) {
      LogCallSite("check env working failed to many times. notify time out")();
      if (notify) notify->PostInstallCtrl(InstallNotice(InstallStage::EnvironmentCheckTimeout));
      return;
    }
    // Counted from the end of the query, so the time a query takes adds to the 2 s.
    if (!clock.SleepUntil(clock.NowNs() + kEnvCheckIntervalNs, stop)) return;
  }
}

EnvCheckWatcher::EnvCheckWatcher(bool store_was_running, IInstallNotify* notify)
    : thread_([store_was_running, notify](std::stop_token stop) {
        RunEnvCheckWatcher(std::move(stop), store_was_running, notify);
      }) {}

EnvCheckWatcher::~EnvCheckWatcher() { Stop(); }

// May be called repeatedly: after the first join the thread is no longer joinable, so the
// destructor's call does nothing more. It must not run on the watcher thread itself, for instance
// inside PostInstallCtrl, as a thread cannot join itself.
void EnvCheckWatcher::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}
