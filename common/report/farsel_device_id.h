// The reporting SDK's device id, which the web API receives as the user's
// guid ("Raz-Access-Guid") and the local databases use as a key text.
#pragma once

#include <string>
#include <string_view>

class FarselClient {
 public:
  // 32 lower-case hexadecimal digits, stable for the machine: a keyed hash
  // (HMAC-SHA256, first 16 bytes) of the machine id, never the machine id
  // itself. The machine id is the fact "machine_id" of machine.json when the
  // root pins one, else /etc/machine-id, else /var/lib/dbus/machine-id, else the
  // host name. Worked out on the first call and kept; never fails.
  static std::string FarselDeviceId();

  // The derivation alone, for a given machine id.
  static std::string DeviceIdFromMachineId(std::string_view machine_id);
};
