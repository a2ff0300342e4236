/*
 * Takes and releases system-wide named mutexes and records the held ones in a table under their
 * full names. Taking one looks in the table, asks the system, then enters the handle; releasing
 * erases the entry, which closes the handle. The installer variants only work out a name and
 * namespace and pass them to the general functions. The table's lock is not held during the system
 * call, so the table is checked again afterwards.
 */
#include "common/base/named_mutex.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/base/process_security.h"
#include "platform/process/kernel.h"

namespace base {
namespace {

// The process-wide table of the mutexes this process holds: full name to
// handle. Never destroyed: the handles are left to the system at exit, so a
// thread still running then cannot find the table gone.
struct HeldMutexTable {
  std::mutex lock;
  std::map<std::string, platform::kernel::MutexHandle> held;

  static HeldMutexTable& Instance() {
    static HeldMutexTable* const table = new HeldMutexTable;
    return *table;
  }
};

// Built during static initialisation, before anything can take a mutex.
[[maybe_unused]] const bool kHeldMutexTableBuilt = (HeldMutexTable::Instance(), true);

std::string FullName(std::string_view name, bool global) { return fmt::format("{}{}", global ? "Global\\" : "", name); }

// The returned view may point into *storage, so the storage must outlive it. For a download-only
// run on channel 7 the name is "NuvarelInstaller.exe-7" in the namespace the caller chose; for
// other actions the caller's flag is ignored and the mutex is global.
std::pair<std::string_view, bool> InstallerMutexName(uint64_t channel_id, int32_t install_action, bool global,
                                                     std::string* storage) {
  if (install_action == kInstallActionDownloadOnly) {
    *storage = fmt::format("{}-{}", kInstallerMutexName, channel_id);
    return {*storage, global};
  }
  return {kInstallerMutexName, true};
}

}  // namespace

NamedMutexResult TryAcquireNamedMutex(std::string_view name, bool global, int* error) {
  const std::string full_name = FullName(name, global);
  auto& table = HeldMutexTable::Instance();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // Answers for this process without a system call.
    if (table.held.count(full_name)) return NamedMutexResult::kAlreadyExists;
  }
  const SecurityAttributes* attributes = GetNullDaclSecurityAttributes();
  // Without attributes a null descriptor is passed, and the mutex is still tried.
  auto created = platform::kernel::CreateNamedMutex(full_name, attributes ? attributes->security_descriptor : nullptr);
  switch (created.status) {
    case platform::kernel::CreateStatus::kAlreadyExists:
      return NamedMutexResult::kAlreadyExists;
    case platform::kernel::CreateStatus::kFailed:
      if (error) *error = created.error;
      return NamedMutexResult::kFailed;
    case platform::kernel::CreateStatus::kCreated:
      break;
  }
  std::lock_guard<std::mutex> guard(table.lock);
  // try_emplace leaves its argument unmoved when the key exists, so the losing handle still
  // belongs to `created`.
  auto [it, inserted] = table.held.try_emplace(full_name, std::move(created.handle));
  // Another thread of ours took it in between: its handle is the one kept,
  // ours is dropped with `created`.
  return inserted ? NamedMutexResult::kAcquired : NamedMutexResult::kAlreadyExists;
}

// Note the sense: true means not taken. Callers that must tell a failure from an existing holder
// need the function above.
bool AcquireNamedMutex(std::string_view name, bool global) {
  return TryAcquireNamedMutex(name, global) != NamedMutexResult::kAcquired;
}

bool ReleaseNamedMutex(std::string_view name, bool global) {
  const std::string full_name = FullName(name, global);
  auto& table = HeldMutexTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.held.find(full_name);
  // Only the table is consulted, so a mutex held by another process gives false. The namespace is
  // part of the key: one taken as global is not found without that flag.
  if (it == table.held.end()) return false;
  table.held.erase(it);  // closing the handle releases the mutex
  return true;
}

std::string InstallerMutexFullName(uint64_t channel_id, int32_t install_action, bool global) {
  std::string storage;
  const auto [name, in_global] = InstallerMutexName(channel_id, install_action, global, &storage);
  return FullName(name, in_global);
}

bool AcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global) {
  std::string storage;
  const auto [name, in_global] = InstallerMutexName(channel_id, install_action, global, &storage);
  return AcquireNamedMutex(name, in_global);
}

NamedMutexResult TryAcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global, int* error) {
  std::string storage;
  const auto [name, in_global] = InstallerMutexName(channel_id, install_action, global, &storage);
  return TryAcquireNamedMutex(name, in_global, error);
}

// The name is worked out again from the arguments, so they must lead to the name used when
// acquiring. A mutex taken for a download-only run is not found when released with another action.
bool ReleaseInstallerMutex(uint64_t channel_id, int32_t install_action, bool global) {
  std::string storage;
  const auto [name, in_global] = InstallerMutexName(channel_id, install_action, global, &storage);
  return ReleaseNamedMutex(name, in_global);
}

// Copies the names under the lock, so the caller gets a snapshot that later changes do not touch.
std::vector<std::string> HeldMutexNames() {
  auto& table = HeldMutexTable::Instance();
  std::lock_guard<std::mutex> guard(table.lock);
  std::vector<std::string> names;
  for (const auto& [name, handle] : table.held) names.push_back(name);
  return names;
}

}  // namespace base
