#include "common/ipc/ipc_env.h"

#include "common/base/encoding.h"
#include "common/base/process_security.h"
#include "common/base/system_info.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "platform/process/kernel.h"

namespace ipc::internal {
namespace {

class MutexMarker : public Marker {
 public:
  explicit MutexMarker(platform::kernel::MutexHandle handle) : handle_(std::move(handle)) {}

 private:
  platform::kernel::MutexHandle handle_;
};

}  // namespace

bool ProcessElevated() {
  static const bool elevated = base::IsElevated();
  return elevated;
}

bool ProcessElevatedNow() { return base::IsElevated(); }

std::string ExeFileNameUtf8() { return base::WideToUtf8(base::GetExeFileName()); }

std::unique_ptr<Marker> CreateMarker(std::string_view full_name) {
  // Every listener of a type holds the marker (shared), so it stays while
  // any of them listens, not only while the first one does.
  platform::kernel::CreateResult r = platform::kernel::HoldNamedMarker(full_name);
  switch (r.status) {
    case platform::kernel::CreateStatus::kCreated:
      return std::make_unique<MutexMarker>(std::move(r.handle));
    case platform::kernel::CreateStatus::kAlreadyExists:
      // Held in a way this process cannot share (another user's file): the
      // marker exists, which is all it has to tell.
      return std::make_unique<MutexMarker>(platform::kernel::MutexHandle());
    case platform::kernel::CreateStatus::kFailed:
      break;
  }
  return nullptr;
}

bool MarkerExists(std::string_view full_name) { return platform::kernel::IsNamedMutexHeld(full_name).value_or(false); }

std::u16string ProductKey() { return MultiInst::GetInstance().GetComponentKey(kComponentOther); }

}  // namespace ipc::internal
