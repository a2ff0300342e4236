/*
 * Drives the Wi-Fi record through a fake WLAN client and made-up clock values, so the hourly limit
 * is tested without waiting. The fixture's own record serves the refresh tests, and the last test
 * goes through the report getter to the process-wide one.
 */
#include "common/probes/wifi_helper.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/probes/env_probe.h"
#include "platform/net/wlan.h"
#include "testing/fake_wlan.h"
#include "testing/scoped_root.h"

namespace {

class Wifi : public ::testing::Test {
 protected:
  void Connect(uint32_t index, std::string ssid, uint8_t last_bssid_byte) {
    wlan_.Connect(index, std::move(ssid), last_bssid_byte);
  }
  // Takes the lock that RefreshWifiInfo expects its caller to hold; the SSID is copied out before
  // the lock is released.
  std::string Refresh(time_t now) {
    std::lock_guard lock(info_.mutex);
    RefreshWifiInfo(info_, now);
    return info_.ssid;
  }

  testing_support::ScopedRoot root_;
  testing_support::FakeWlan wlan_;
  WifiInfo info_;
};

// An age of exactly 3600 seconds still counts as fresh; at 3601 the client is opened again.
TEST_F(Wifi, RefreshedAtMostOnceAnHour) {
  Connect(3, "home", 1);
  EXPECT_EQ(Refresh(1000), "home");
  wlan_.connections[3].ssid = "office";
  EXPECT_EQ(Refresh(1000 + 3600), "home");
  EXPECT_EQ(wlan_.opens, 1);
  EXPECT_EQ(Refresh(1000 + 3601), "office");
  EXPECT_EQ(wlan_.opens, 2);
}

// Steps of 3601 seconds make five refreshes due, and the failed open counts among them; the sixth
// call, one second later, opens nothing.
TEST_F(Wifi, FailuresAndDisconnectionsKeepTheLastSsid) {
  wlan_.interfaces.push_back({1, "wlan0", platform::wlan::kStateDisconnected});
  EXPECT_EQ(Refresh(10), "");
  Connect(2, "cafe", 7);
  EXPECT_EQ(Refresh(10 + 3601), "cafe");
  EXPECT_EQ(info_.bssid[5], 7);
  wlan_.interfaces.clear();
  EXPECT_EQ(Refresh(10 + 2 * 3601), "cafe");
  wlan_.enum_error = 1062;
  EXPECT_EQ(Refresh(10 + 3 * 3601), "cafe");
  wlan_.open_error = 1062;
  EXPECT_EQ(Refresh(10 + 4 * 3601), "cafe");
  // A failed attempt also waits the hour.
  EXPECT_EQ(Refresh(10 + 4 * 3601 + 1), "cafe");
  EXPECT_EQ(wlan_.opens, 5);
}

TEST_F(Wifi, LastConnectedInterfaceWinsAndFailedQueriesAreSkipped) {
  Connect(1, "first", 1);
  Connect(2, "second", 2);
  wlan_.interfaces.push_back({9, "wlan9", platform::wlan::kStateConnected});  // query fails
  EXPECT_EQ(Refresh(5000), "second");
  EXPECT_EQ(info_.bssid[5], 2);
}

// The byte 0xFF never occurs in UTF-8, so each of the 32 becomes its own three-byte U+FFFD.
TEST_F(Wifi, SsidThatIsNotUtf8GetsReplacementCharacters) {
  std::string ssid(32, '\xff');
  Connect(1, ssid, 1);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "\xEF\xBF\xBD";
  EXPECT_EQ(Refresh(100), want);
}

TEST_F(Wifi, ReportGetterReadsTheProcessRecord) {
  Connect(1, "net", 1);
  EXPECT_EQ(ReadEnvProbe("wifi"), "net");
  wlan_.connections[1].ssid = "other";
  EXPECT_EQ(GetWifiSsid(), "net");
  EXPECT_EQ(wlan_.opens, 1);
}

}  // namespace
