// The service control manager of the emulated machine: a store of service
// records in <root>/services, one JSON file per service named by its lower
// case name. Linux runs none of these services; the store records what the
// installer asked for (create, stop, delete) so that it can be checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::services {

enum class State { kStopped, kRunning };

struct ServiceRecord {
  std::u16string name;         // as created; lookups ignore case
  std::u16string binary_path;  // Windows form
  std::string type;            // "kernel" for a driver, "own_process" ...
  State state = State::kStopped;
};

// Service names: 1 to 256 characters, none of them '\', '/', a control
// character, and not "." or "..".
bool IsValidName(std::u16string_view name);

// False when the name is invalid or a service of that name exists.
bool Create(const ServiceRecord& record);
// nullopt when there is no such service or its record is unreadable.
std::optional<ServiceRecord> Query(std::u16string_view name);
// Records a stop request: the state becomes stopped. False when missing.
bool Stop(std::u16string_view name);
// Removes the service. False when there is none.
bool Delete(std::u16string_view name);

}  // namespace platform::services
