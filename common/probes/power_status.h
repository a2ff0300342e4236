// Whether the machine runs on battery or mains, for the static report
// parameters "laptop" (has_battery) and "ac_status" (ac_line_status).
#pragma once

#include <cstdint>

struct PowerStatus {
  bool ac_online = true;
  bool saver_on = false;
  double level = 1.0;            // charge from 0 to 1; 1.0 when unknown
  double seconds_left = 0.0;     // on battery: to empty; on mains: to full, 0 when full; -1 unknown
  int32_t ac_line_status = 255;  // 0 offline, 1 online, 255 unknown
  bool has_battery = false;
};

// Fills the record from the system's power status; when that cannot be read
// the mains defaults are set and ac_line_status and has_battery stay as
// they were.
void GetPowerStatus(PowerStatus* status);
