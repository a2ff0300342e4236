// The name (SSID) of the Wi-Fi network the machine is connected to, for the
// report parameter "wifi". The WLAN client is asked at most once an hour;
// between refreshes, and when a refresh fails or finds no connection, the
// last SSID found is reported (empty until one is found). One lock covers
// the refresh and the read, so concurrent report threads never see a record
// being rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/wlan.h"

// Seconds that must pass before the next refresh.
inline constexpr time_t kWifiRefreshInterval = 3600;

struct WifiInfo {
  static WifiInfo& GetInstance();

  // Closes the WLAN session and drops the lists it returned.
  void Close();

  std::string ssid;  // UTF-8, invalid bytes as U+FFFD
  std::array<uint8_t, 6> bssid{};
  std::unique_ptr<platform::wlan::Client> client;
  std::optional<platform::wlan::Connection> connection;
  std::vector<platform::wlan::InterfaceInfo> interfaces;
  time_t last_refresh = 0;
  std::mutex mutex;  // held by RefreshWifiInfo's callers around refresh and read
};

// Refreshes the record when more than an hour has passed since the last
// attempt (the first call always does); the time is taken before trying, so
// a failure is not retried within the hour. The caller holds info.mutex.
void RefreshWifiInfo(WifiInfo& info, time_t now);

// The getter of "wifi": refresh of the process-wide record, then its SSID.
std::string GetWifiSsid();
