// What the IPC layer needs from the rest of the foundation, in one place:
// the process's elevation, its executable's name, the inited markers (named
// mutexes) and the product key that holds the statistics.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ipc::internal {

// The process's elevation, evaluated once per process.
bool ProcessElevated();
// The elevation, evaluated again.
bool ProcessElevatedNow();
// This executable's file name with extension, UTF-8.
std::string ExeFileNameUtf8();

// A held inited marker; destroying it releases the mutex.
class Marker {
 public:
  virtual ~Marker() = default;
};
// Holds the marker, shared with every other listener of the type. Null when
// it could not be made; one that cannot be shared (another user's) counts as
// made (it exists).
std::unique_ptr<Marker> CreateMarker(std::string_view full_name);
bool MarkerExists(std::string_view full_name);

// The user's product key (component 0), under HKEY_CURRENT_USER.
std::u16string ProductKey();

}  // namespace ipc::internal
