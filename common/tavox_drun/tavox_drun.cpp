/*
 * Chooses by channel type whether to ask the identity SDK for an id, and caches what it returns.
 * GetTvx36 gives an empty string when isDrun is true; otherwise it goes through the cache, then
 * InitSdk, then the SDK. The cache lock is released before InitSdk takes its own lock, so the two
 * are not nested here.
 */
#include "common/tavox_drun/tavox_drun.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "common/deployment/deployment_settings.h"
#include "common/log/logger.h"
#include "common/tavox_drun/drun_channel.h"
#include "common/tavox_drun/tavox_sdk.h"
#include "farsel_sdk/src/report/farsel_client.h"

namespace tavox_drun {

namespace {

std::mutex g_init_mutex;
bool g_sdk_ready = false;  // guarded by g_init_mutex
std::mutex g_cache_mutex;
std::string g_cached_id;  // guarded by g_cache_mutex

std::string ExecutablePath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  // readlink adds no terminator, so the length comes from its result; failure gives an empty
  // string.
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool TavoxDrun::isDrun() {
  static const int channel_type = sdk_channel::GetDrunChannel()->GetChannelInfo().type;
  // Depends on channel_type, so it must be initialized after it. Type 1 gives false, type 0 gives
  // true.
  static const bool is_drun = channel_type != 1;
  static const bool logged = [] {
    LogCallSite("[{}]process \"{}\" isDrun: {}, sdk_channel: {}")("tavox_drun::TavoxDrun::isDrun", ExecutablePath(),
                                                                  is_drun ? "true" : "false", channel_type);
    return true;
  }();
  (void)logged;
  return is_drun;
}

std::string TavoxDrun::GetTvx36() { return isDrun() ? std::string() : GetTvx36Cached(); }

std::string TavoxDrun::GetDeviceGuid() {
  // Called only for its one-time log line; the result does not affect the id.
  isDrun();
  return FarselClient::FarselDeviceId();
}

std::string TavoxDrun::GetTvx36Cached() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (!g_cached_id.empty()) return g_cached_id;
  }
  if (!InitSdk()) return {};
  std::lock_guard lock(g_cache_mutex);
  // An empty id is stored but does not count as cached, so the next call asks the SDK again.
  g_cached_id = TavoxSdk::GetInstance().GetId();
  return g_cached_id;
}

bool TavoxDrun::InitSdk() {
  std::lock_guard lock(g_init_mutex);
  if (g_sdk_ready) return true;
  // Both attempts use the one trusted folder of the deployment settings.
  const std::string& folder = deployment::Get().identity_library_folder;
  const std::optional<std::string> dir = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
  auto& sdk = TavoxSdk::GetInstance();
  int status = sdk.Init({{"GUID", FarselClient::FarselDeviceId()}}, true, dir);
  // Retries without the GUID entry and with the flag off. If this fails too, g_sdk_ready stays
  // false and a later call starts over.
  if (status != kTavoxOk) status = sdk.Init({}, false, dir);
  g_sdk_ready = status == kTavoxOk;
  return g_sdk_ready;
}

}  // namespace tavox_drun
