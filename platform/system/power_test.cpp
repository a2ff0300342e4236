/*
 * Builds small power-supply trees, asks GetSystemPowerStatus about each and compares the record
 * with the expected Windows fields. WriteSupplies lays out the attribute files through a HostTree
 * on a ScopedRoot, so the answers come from the tree and not from the host's own battery. One test
 * walks a table of supply sets; the other leaves the class folder out and checks the failure path.
 */
#include "platform/system/power.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

using Supply = std::map<std::string, std::string>;  // attribute -> text

// The .keep file makes the class folder exist even for an empty supply map; without it the case
// with no supplies would meet the failure that the second test expects. Values get a trailing
// newline, as sysfs attributes have.
void WriteSupplies(const testing_support::HostTree& tree, const std::map<std::string, Supply>& supplies) {
  tree.Write("/sys/class/power_supply/.keep", "");
  for (const auto& [name, attrs] : supplies) {
    for (const auto& [attr, text] : attrs) tree.Write("/sys/class/power_supply/" + name + "/" + attr, text + "\n");
  }
}

// The times follow from the readings: energy 30000000 at power 15000000 lasts 2 h, or 7200 s; the
// charge still to fill, 5000000 - 1000000 = 4000000, at current 4000000 takes 1 h, or 3600 s. The
// flags follow the percentage: 80 gives high, 40 none, 20 low and 3 critical.
TEST(PowerStatus, SuppliesGiveTheWindowsFields) {
  using namespace platform::power;
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    SystemPowerStatus want;
  } cases[] = {
      {"desktop without any supply", {}, {kAcOnline, kNoSystemBattery, kUnknownByte, 0, kUnknownTime, kUnknownTime}},
      {"desktop with mains only",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}},
       {kAcOnline, kNoSystemBattery, kUnknownByte, 0, kUnknownTime, kUnknownTime}},
      {"laptop on battery at 40 %, time unknown",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}}}},
       {kAcOffline, 0, 40, 0, kUnknownTime, kUnknownTime}},
      {"laptop on battery with energy and power: 2 h left",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0",
         {{"type", "Battery"},
          {"status", "Discharging"},
          {"capacity", "80"},
          {"energy_now", "30000000"},
          {"power_now", "15000000"}}}},
       {kAcOffline, kBatteryHigh, 80, 0, 7200, kUnknownTime}},
      {"charging at 20 %, 1 h to full",
       {{"ADP1", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT1",
         {{"type", "Battery"},
          {"status", "Charging"},
          {"capacity", "20"},
          {"charge_now", "1000000"},
          {"charge_full", "5000000"},
          {"current_now", "4000000"}}}},
       {kAcOnline, kBatteryLow | kBatteryCharging, 20, 0, kUnknownTime, 3600}},
      {"no mains supply listed, battery discharging",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "3"}}}},
       {kAcOffline, kBatteryCritical, 3, 0, kUnknownTime, kUnknownTime}},
      {"a mouse's battery is no system battery",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "10"}, {"status", "Discharging"}}}},
       {kAcOnline, kNoSystemBattery, kUnknownByte, 0, kUnknownTime, kUnknownTime}},
      {"battery of unknown charge is still a battery",
       {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}},
       {kAcOnline, 0, kUnknownByte, 0, kUnknownTime, kUnknownTime}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so that supplies of an earlier case do not mix with this one; the
    // tree is built on the root and must come after it.
    testing_support::ScopedRoot root;
    testing_support::HostTree tree(root);
    WriteSupplies(tree, c.supplies);
    SystemPowerStatus s;
    ASSERT_TRUE(GetSystemPowerStatus(&s));
    EXPECT_EQ(s.ac_line_status, c.want.ac_line_status);
    EXPECT_EQ(s.battery_flag, c.want.battery_flag);
    EXPECT_EQ(s.battery_life_percent, c.want.battery_life_percent);
    EXPECT_EQ(s.battery_life_time, c.want.battery_life_time);
    EXPECT_EQ(s.battery_full_life_time, c.want.battery_full_life_time);
  }
}

TEST(PowerStatus, NoSupplyClassFailsAndLeavesTheRecord) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  platform::power::SystemPowerStatus s;
  // 7 is none of the line states, so a write to the field on the failure path would show.
  s.ac_line_status = 7;
  EXPECT_FALSE(platform::power::GetSystemPowerStatus(&s));
  EXPECT_EQ(s.ac_line_status, 7);
}

}  // namespace
