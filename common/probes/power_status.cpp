/*
 * Turns the platform's raw power reading into a PowerStatus, mapping its unknown markers to a full
 * level or to -1 seconds.
 */
#include "common/probes/power_status.h"

#include "platform/system/power.h"

namespace {

double Seconds(uint32_t value) { return value == platform::power::kUnknownTime ? -1.0 : static_cast<double>(value); }

}  // namespace

void GetPowerStatus(PowerStatus* status) {
  platform::power::SystemPowerStatus s;
  if (!platform::power::GetSystemPowerStatus(&s)) {
    status->ac_online = true;
    status->saver_on = false;
    status->level = 1.0;
    status->seconds_left = 0.0;
    return;
  }
  status->level = s.battery_life_percent == platform::power::kUnknownByte ? 1.0 : s.battery_life_percent / 100.0;
  status->saver_on = s.system_status_flag != 0;
  status->ac_line_status = s.ac_line_status;
  status->ac_online = s.ac_line_status == platform::power::kAcOnline;
  status->has_battery = (s.battery_flag & platform::power::kNoSystemBattery) == 0;
  // Needs level from above. On mains, 40 percent with no known time gives -1, but an unknown
  // percentage counts as 1.0 and so gives 0 seconds.
  if (s.ac_line_status == platform::power::kAcOffline) {
    status->seconds_left = Seconds(s.battery_life_time);
  } else if (status->level == 1.0) {
    status->seconds_left = 0.0;
  } else {
    status->seconds_left = Seconds(s.battery_full_life_time);
  }
}
