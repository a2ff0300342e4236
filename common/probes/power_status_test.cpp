/*
 * Checks GetPowerStatus against made-up power-supply files and, from the same files, the two
 * report parameters that ReadEnvProbe builds on it. One test covers readable states row by row,
 * the other the fallback when there is nothing to read.
 */
#include "common/probes/power_status.h"

#include <gtest/gtest.h>

#include "common/probes/env_probe.h"
#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

TEST(PowerStatus, DesktopWithoutBatteryAndLaptopAtFortyPercent) {
  struct {
    const char* name;
    // File name below the power-supply folder and its text; the part before the slash is the
    // device.
    std::vector<std::pair<std::string, std::string>> files;
    bool ac_online;
    int32_t ac_line_status;
    double level;
    double seconds_left;
    bool has_battery;
    const char* laptop;
    const char* ac_status;
  } cases[] = {
      {"desktop", {{"AC/type", "Mains"}, {"AC/online", "1"}}, true, 1, 1.0, 0.0, false, "0", "1"},
      {"laptop on battery, time unknown",
       {{"AC/type", "Mains"},
        {"AC/online", "0"},
        {"BAT0/type", "Battery"},
        {"BAT0/status", "Discharging"},
        {"BAT0/capacity", "40"}},
       false,
       0,
       0.4,
       -1.0,
       true,
       "1",
       "0"},
      {"laptop charging, time unknown",
       {{"AC/type", "Mains"},
        {"AC/online", "1"},
        {"BAT0/type", "Battery"},
        {"BAT0/status", "Charging"},
        {"BAT0/capacity", "40"}},
       true,
       1,
       0.4,
       -1.0,
       true,
       "1",
       "1"},
      {"laptop full on mains",
       {{"AC/type", "Mains"},
        {"AC/online", "1"},
        {"BAT0/type", "Battery"},
        {"BAT0/status", "Full"},
        {"BAT0/capacity", "100"}},
       true,
       1,
       1.0,
       0.0,
       true,
       "1",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, so that the BAT0 files of one laptop do not turn up in the next
    // row.
    testing_support::ScopedRoot root;
    testing_support::HostTree tree(root);
    for (const auto& [file, text] : c.files) tree.Write("/sys/class/power_supply/" + file, text + "\n");
    PowerStatus s;
    GetPowerStatus(&s);
    EXPECT_EQ(s.ac_online, c.ac_online);
    EXPECT_EQ(s.ac_line_status, c.ac_line_status);
    // The capacity file holds 40 and the record 40 / 100.0 = 0.4.
    EXPECT_DOUBLE_EQ(s.level, c.level);
    EXPECT_DOUBLE_EQ(s.seconds_left, c.seconds_left);
    EXPECT_EQ(s.has_battery, c.has_battery);
    EXPECT_FALSE(s.saver_on);
    EXPECT_EQ(ReadEnvProbe("laptop"), c.laptop);
    EXPECT_EQ(ReadEnvProbe("ac_status"), c.ac_status);
  }
}

TEST(PowerStatus, UnreadableStatusGivesMainsDefaultsAndKeepsTheRest) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);  // no power-supply class at all
  PowerStatus s;
  // The fields are preset to values other than the mains defaults, so the checks can tell a field
  // that was overwritten from one that was left alone.
  s.ac_online = false;
  s.level = 0.2;
  s.seconds_left = 55;
  s.ac_line_status = 0;
  s.has_battery = true;
  GetPowerStatus(&s);
  EXPECT_TRUE(s.ac_online);
  EXPECT_DOUBLE_EQ(s.level, 1.0);
  EXPECT_DOUBLE_EQ(s.seconds_left, 0.0);
  // Still the preset 0, as the failure path does not touch this field or has_battery.
  EXPECT_EQ(s.ac_line_status, 0);
  EXPECT_TRUE(s.has_battery);
  // 255 is the field's initial value, so the probe's answer does not come from the record changed
  // above.
  EXPECT_EQ(ReadEnvProbe("ac_status"), "255");
}

}  // namespace
