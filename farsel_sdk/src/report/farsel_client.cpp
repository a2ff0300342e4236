#include "farsel_sdk/src/report/farsel_client.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "farsel_sdk/src/report/client/active_config.h"
#include "farsel_sdk/src/report/client/ansi_text.h"
#include "farsel_sdk/src/report/client/event_counter.h"
#include "farsel_sdk/src/report/client/guid.h"
#include "farsel_sdk/src/report/client/machine_id.h"
#include "farsel_sdk/src/report/pack/session_key.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"
#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/ini_cache.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace Farsel {

FarselConfig& MutableActiveConfig() {
  static FarselConfig config;
  return config;
}

}  // namespace Farsel

namespace {

Farsel::ParamMap& CommonParams() {
  static Farsel::ParamMap params;
  return params;
}

Farsel::ParamGetterMap& Getters() {
  static Farsel::ParamGetterMap getters;
  return getters;
}

std::atomic<int64_t>& Sequence() {
  static std::atomic<int64_t> sequence{0};
  return sequence;
}

Farsel::EventCounter& Counter() {
  static Farsel::EventCounter* const counter = new Farsel::EventCounter;  // used until exit
  return *counter;
}

// Events reported before the SDK is started: prepared at once, packed when
// the start-up has the report server's settings, then queued in order.
struct EarlyEvent {
  std::string event_code;
  Farsel::ParamMap params;
  int64_t event_time = 0;
  Farsel::RequestPriority priority = Farsel::kNormalPriority;
};

// A program that never starts the SDK must not hold events without bound.
constexpr size_t kMaxEarlyEvents = 1024;

struct StartState {
  std::mutex mutex;
  bool started = false;
  std::vector<EarlyEvent> early;
};

StartState& Start() {
  static StartState* const state = new StartState;
  return *state;
}

void Queue(const std::string& event_code, Farsel::ParamMap prepared, int64_t now_ms, Farsel::RequestPriority priority) {
  const auto request = FarselRequest::Build(event_code, std::move(prepared));
  if (request->frame.empty()) {
    if (!Farsel::SessionKeyBlock()) {
      // No session key can be made yet: the event is stored all the same and
      // packed when it is dispatched or reloaded.
      FARSEL_LOG(Farsel::kWarn) << "no session key, event kept to be packed later. event_code: " << event_code;
    } else if (request->Pack(); request->frame.empty()) {
      // The event itself does not pack (too large for a frame): it never will.
      FARSEL_LOG(Farsel::kError) << "MakeFarselRequest FAILED. event_code: " << event_code;
      return;
    }
  }
  request->priority = priority;
  request->event_time = now_ms;
  TransportMgr::GetInstance().AddRequest(request);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void FarselClient::InitSDK(const FarselConfig& config) {
  FarselConfig& active = Farsel::MutableActiveConfig();
  if (&config != &active) active = config;
  if (active.debug) {
    active.app_key = active.debug_app_key;
  } else {
    Farsel::SetLogOff(true);
  }
  GetConfigIniPath();
  static std::once_flag twin_once;
  // The twin folder is made for other programs of the maker; nothing here
  // reads or writes its file.
  std::call_once(twin_once, [] { Farsel::EventCounter::PathFor(FarselClient::config().app_key, "DtConfig"); });
  {
    StartState& state = Start();
    std::lock_guard lock(state.mutex);
    for (EarlyEvent& event : state.early) {
      Queue(event.event_code, std::move(event.params), event.event_time, event.priority);
    }
    state.early.clear();
    state.started = true;
  }
  TransportMgr::GetInstance().Start();
  FARSEL_LOG(Farsel::kInfo) << "sdk init debug:" << (config.debug ? "true" : "false") << ", db path:" << config.db_path;
}

void FarselClient::UninitSDK() {
  TransportMgr::GetInstance().Stop();
  Farsel::ShutdownLog();
}

void FarselClient::set_common_params(const Farsel::ParamMap& values) {
  Farsel::ParamMap& common = CommonParams();
  MergeParams(common, values, true);
  if (common.find("A3") == common.end()) common["A3"] = FarselDeviceId();
  FARSEL_LOG(Farsel::kInfo) << "Live Debug Device Id: " << common["A3"];
}

const Farsel::ParamMap& FarselClient::common_params() { return CommonParams(); }

void FarselClient::set_common_param_getters(const Farsel::ParamGetterMap& getters) { Getters() = getters; }

const Farsel::ParamGetterMap& FarselClient::common_param_getters() { return Getters(); }

void FarselClient::Report(const std::string& event_code, const Farsel::ParamMap& params,
                          Farsel::RequestPriority priority) {
  const int64_t now_ms = NowMs();
  Farsel::ParamMap prepared = PrepareParams(event_code, params, now_ms);
  {
    StartState& state = Start();
    std::lock_guard lock(state.mutex);
    if (!state.started) {
      if (state.early.size() < kMaxEarlyEvents) {
        state.early.push_back({event_code, std::move(prepared), now_ms, priority});
      } else {
        FARSEL_LOG(Farsel::kWarn) << "event before start-up dropped, too many held. event_code: " << event_code;
      }
      return;
    }
  }
  Queue(event_code, std::move(prepared), now_ms, priority);
}

Farsel::ParamMap FarselClient::PrepareParams(const std::string& event_code, const Farsel::ParamMap& params,
                                             int64_t now_ms) {
  Farsel::ParamMap result;
  MergeParams(result, params, true);
  MergeParams(result, CommonParams(), false);
  const std::string now = std::to_string(now_ms);
  result["event_time"] = now;
  result["event_code"] = event_code;
  result["seq"] = std::to_string(Sequence().fetch_add(1));
  result["log_version"] = "1.1.2.4";
  result["log_id"] = NewGuidString();
  result["report_count"] = "0";
  result["platform"] = "win";
  result["A3"] = FarselDeviceId();
  result["A34"] = now;
  result["A99"] = "Y";
  result["A100"] = utils::WideToUtf8(NextLogId());
  result["A50"] = result["A3"];
  result["session_id"] = FarselSessionId();
  for (const auto& [key, getter] : Getters()) {
    std::string value;
    try {
      if (getter) value = getter();
    } catch (...) {
      // A getter must not throw; one that does gives empty text.
    }
    result[key] = ToValidUtf8(value);
  }
  return result;
}

std::string FarselClient::ToValidUtf8(const std::string& text) {
  if (text.empty() || utils::IsValidUtf8(text)) return text;
  // The system conversion reads up to the terminating zero.
  const std::string_view bytes(text.c_str());
  const auto converted = Farsel::AnsiToUtf8(bytes, config().ansi_code_page);
  if (converted && !converted->empty() && utils::IsValidUtf8(*converted)) return *converted;
  return "Invalid UTF-8 String";
}

void FarselClient::MergeParams(Farsel::ParamMap& into, const Farsel::ParamMap& from, bool convert) {
  for (const auto& [key, value] : from) into[key] = convert ? ToValidUtf8(value) : value;
}

std::u16string FarselClient::GetConfigIniPath() {
  // Fixed once an application key is known, never from an empty key: an
  // event reported before start-up must not leave the counter without its
  // file for the rest of the process.
  static std::mutex mutex;
  static std::optional<std::u16string> path;
  std::lock_guard lock(mutex);
  if (!path) {
    std::u16string built = Farsel::EventCounter::PathFor(config().app_key, "FarselConfig");
    if (built.empty()) return {};
    path = std::move(built);
  }
  return *path;
}

std::u16string FarselClient::NextLogId() { return Counter().Next(GetConfigIniPath(), utils::GetExeFileName()); }

const std::string& FarselClient::FarselDeviceId() {
  // The share is held (and with it its lock) until the process ends.
  static const Farsel::MachineIdShare* const share =
      new Farsel::MachineIdShare(Farsel::MachineIdSharePath(), &Farsel::GenerateMachineId);
  static const std::string id = Farsel::FormatMachineId(share->id());
  return id;
}

void FarselClient::SetLogLevel(Farsel::LogLevel level) {
  Farsel::SetLogOff(false);
  Farsel::SetMinLogLevel(level);
}

const FarselConfig& FarselClient::config() { return Farsel::MutableActiveConfig(); }

std::string FarselClient::NewGuidString() { return Farsel::NewGuidStringFrom(&Farsel::KernelRandom); }

const std::string& FarselClient::FarselSessionId() {
  static const std::string session_id = NewGuidString();
  return session_id;
}

const std::string& FarselClient::GetProcessName() {
  static const std::string name = utils::WideToUtf8(utils::GetExeFileName());
  return name;
}

namespace Farsel {

void BuildStaticObjects() {
  MutableActiveConfig();
  CommonParams();
  Getters();
  FarselIniCache::GetInstance();
  TransportMgr::GetInstance();
}

}  // namespace Farsel
