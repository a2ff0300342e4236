#include "common/probes/wifi_helper.h"

#include <atomic>

#include "common/base/encoding.h"
#include "common/log/logger.h"

WifiInfo& WifiInfo::GetInstance() {
  static WifiInfo info;
  return info;
}

void WifiInfo::Close() {
  client.reset();
  connection.reset();
  interfaces.clear();
}

void RefreshWifiInfo(WifiInfo& info, time_t now) {
  if (info.last_refresh != 0 && now - info.last_refresh <= kWifiRefreshInterval) return;
  info.last_refresh = now;
  info.Close();
  uint32_t error = 0;
  info.client = platform::wlan::Open(&error);
  if (!info.client) {
    // Machines without Wi-Fi fail here on every refresh: say it once.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      [error] { LogCallSite("WlanOpenHandle failed with error: {}")(error); }();
    }
    return;
  }
  auto interfaces = info.client->EnumInterfaces(&error);
  if (!interfaces) {
    LogCallSite("WlanEnumInterfaces failed with error: {}")(error);
    return;
  }
  info.interfaces = std::move(*interfaces);
  for (const auto& iface : info.interfaces) {
    if (iface.state != platform::wlan::kStateConnected) continue;
    auto connection = info.client->QueryCurrentConnection(iface, &error);
    if (!connection) {
      LogCallSite("WlanQueryInterface failed with error: {}")(error);
      continue;
    }
    // The SSID is bytes; the round trip through UTF-16 turns what is not
    // UTF-8 into replacement characters. A later connected interface wins.
    info.ssid = base::WideToUtf8(base::Utf8ToWide(connection->ssid));
    info.bssid = connection->bssid;
    info.connection = std::move(connection);
  }
}

std::string GetWifiSsid() {
  WifiInfo& info = WifiInfo::GetInstance();
  std::lock_guard lock(info.mutex);
  RefreshWifiInfo(info, std::time(nullptr));
  return info.ssid;
}
