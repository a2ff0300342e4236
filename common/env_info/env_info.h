// The environment record that web-API requests carry as "env_info".
// base::BuildEnvInfo gives a new, complete record on each call (every field
// but the optional product channel); its machine part (processor, memory,
// architecture, graphics, locale, largest free drive, device id) is worked
// out once per process by base::GetMachineInfo.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/records/env_info.h"

namespace base {

// What the graphics detector knows: its renderer name and vendor class, both
// empty when nothing is stored.
struct GraphicsNames {
  std::string renderer;
  std::string vendor_class;
};

// Facts that other parts of the program provide: the graphics detector and
// the engine's virtualization driver (environment probes), the
// device-identity service (reporting). Each one left unset answers what the
// program sees without it: empty graphics names, no 36-character id, and no
// answer from the driver.
struct EnvInfoSources {
  std::function<GraphicsNames()> graphics;
  std::function<std::string()> tavox_id;
  // Hardware virtualization as the driver reports it: true on, false off,
  // nullopt no answer.
  std::function<std::optional<bool>()> vt_driver;
};
// Set them before the first record is built; the machine part keeps what
// the first build saw.
void SetEnvInfoSources(EnvInfoSources sources);

// The process-wide machine part, computed on the first call.
const EnvInfo& GetMachineInfo();
EnvInfo BuildEnvInfo();

// Creation time of the file or folder in seconds since 1970 (UTC): its birth
// time, or its change time where the file system keeps no birth time; 0 when
// the path does not map or cannot be read.
uint64_t GetCreationTimeSeconds(std::u16string_view win_path);

}  // namespace base
