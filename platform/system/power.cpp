/*
 * Builds a Windows-style power status from the kernel's power supply entries. GetSystemPowerStatus
 * scans the directory once, merging the mains and USB supplies into one online state and choosing
 * one battery, and then derives the line status, the flags and the times. The line status has to
 * be settled before the battery part, which depends on it.
 */
#include "platform/system/power.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files/host_files.h"

namespace platform::power {
namespace {

constexpr std::string_view kClassDir = "/sys/class/power_supply";

std::optional<std::string> Attr(const std::string& supply, const char* name) {
  return host::ReadLine(std::string(kClassDir) + "/" + supply + "/" + name);
}

std::optional<uint64_t> NumberAttr(const std::string& supply, const char* name) {
  const auto text = Attr(supply, name);
  if (!text || text->empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 10);
  // Trailing characters or a minus sign make the attribute unknown, not a partial number.
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// Seconds from an amount and a rate of the same unit family (µWh and µW, or
// µAh and µA); unknown when the rate is zero or absent.
uint32_t SecondsFor(std::optional<uint64_t> amount, std::optional<uint64_t> rate) {
  if (!amount || !rate || *rate == 0) return kUnknownTime;
  // 30,000,000 µWh at 15,000,000 µW gives 7200 seconds.
  const uint64_t seconds = *amount * 3600 / *rate;
  // kUnknownTime is reserved for "unknown", so a longer known time is capped one below it.
  return seconds >= kUnknownTime ? kUnknownTime - 1 : static_cast<uint32_t>(seconds);
}

struct Battery {
  std::string name;
  std::string status;  // "Charging", "Discharging", "Full", "Not charging", "Unknown"
  std::optional<uint64_t> capacity;
};

uint32_t TimeToEmpty(const std::string& b) {
  // The kernel's own estimate comes first, then energy with power, then charge with current, since
  // a battery may offer only some of these.
  if (auto t = NumberAttr(b, "time_to_empty_now"))
    return static_cast<uint32_t>(std::min<uint64_t>(*t, kUnknownTime - 1));
  if (auto s = SecondsFor(NumberAttr(b, "energy_now"), NumberAttr(b, "power_now")); s != kUnknownTime) return s;
  return SecondsFor(NumberAttr(b, "charge_now"), NumberAttr(b, "current_now"));
}

uint32_t TimeToFull(const std::string& b) {
  if (auto t = NumberAttr(b, "time_to_full_now"))
    return static_cast<uint32_t>(std::min<uint64_t>(*t, kUnknownTime - 1));
  const auto energy_full = NumberAttr(b, "energy_full");
  const auto energy_now = NumberAttr(b, "energy_now");
  // The amounts are unsigned: a present level above the full one would wrap to a huge difference,
  // so that pair is passed over.
  if (energy_full && energy_now && *energy_full >= *energy_now) {
    if (auto s = SecondsFor(*energy_full - *energy_now, NumberAttr(b, "power_now")); s != kUnknownTime) return s;
  }
  const auto charge_full = NumberAttr(b, "charge_full");
  const auto charge_now = NumberAttr(b, "charge_now");
  if (charge_full && charge_now && *charge_full >= *charge_now) {
    return SecondsFor(*charge_full - *charge_now, NumberAttr(b, "current_now"));
  }
  return kUnknownTime;
}

}  // namespace

bool GetSystemPowerStatus(SystemPowerStatus* status) {
  std::error_code ec;
  std::filesystem::directory_iterator it(host::Path(kClassDir), ec);
  if (ec) return false;
  // Stays empty when no mains or USB supply is listed, which differs from one that is listed but
  // offline.
  std::optional<bool> mains_online;
  std::optional<Battery> battery;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::string type = Attr(name, "type").value_or("");
    if (type == "Mains" || type == "USB") {
      const bool online = NumberAttr(name, "online").value_or(0) == 1;
      // One online supply is enough, whatever order the entries come in.
      mains_online = mains_online.value_or(false) || online;
    } else if (type == "Battery" && Attr(name, "scope").value_or("System") != "Device" &&
               NumberAttr(name, "present").value_or(1) == 1) {
      // The first system battery in name order speaks for the machine, as
      // BAT0 does on a laptop with two.
      if (!battery || name < battery->name)
        battery = Battery{name, Attr(name, "status").value_or(""), NumberAttr(name, "capacity")};
    }
  }
  // Filled in locally and copied out at the end, so the caller's struct is untouched when the
  // function returns false.
  SystemPowerStatus s;
  const bool discharging = battery && battery->status == "Discharging";
  if (mains_online) {
    s.ac_line_status = *mains_online ? kAcOnline : kAcOffline;
  } else {
    // With no supply listed, only a discharging battery shows that the machine is off mains; a
    // desktop with neither reads as online.
    s.ac_line_status = discharging ? kAcOffline : kAcOnline;
  }
  if (!battery) {
    s.battery_flag = kNoSystemBattery;
  } else {
    // A reading above 100 is treated like a missing one.
    if (battery->capacity && *battery->capacity <= 100) {
      const auto percent = static_cast<uint8_t>(*battery->capacity);
      s.battery_life_percent = percent;
      // Critical is tested before low because 4 is also below 33. So 67 is high, 33 to 66 set no
      // level bit, 5 to 32 are low and 0 to 4 critical.
      s.battery_flag = percent > 66 ? kBatteryHigh : percent < 5 ? kBatteryCritical : percent < 33 ? kBatteryLow : 0;
    } else {
      // A battery of unknown charge is still a battery: no level bit, and not
      // 255, whose bit 7 would read as "no system battery".
      s.battery_flag = 0;
    }
    if (battery->status == "Charging") {
      // Charging is added to the level bit: at 80 percent both high and charging are set.
      s.battery_flag = static_cast<uint8_t>(s.battery_flag | kBatteryCharging);
      s.battery_full_life_time = TimeToFull(battery->name);
    }
    // Time to empty is filled in only off mains; otherwise the field keeps its default.
    if (s.ac_line_status == kAcOffline) s.battery_life_time = TimeToEmpty(battery->name);
  }
  *status = s;
  return true;
}

}  // namespace platform::power
