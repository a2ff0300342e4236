/*
 * Sends each request for a session to the opener held in one process-wide slot, or to nl80211 when
 * that is empty, with a mutex guarding the slot.
 */
#include "platform/net/wlan.h"

#include <mutex>
#include <utility>

namespace platform::wlan {
namespace {

struct OpenerSlot {
  std::mutex mu;
  Opener opener;
};

OpenerSlot& Slot() {
  static OpenerSlot slot;
  return slot;
}

}  // namespace

std::unique_ptr<Client> Open(uint32_t* error) {
  Opener opener;
  {
    // Held only for the copy, so an opener may itself reach the slot without deadlock.
    std::lock_guard lock(Slot().mu);
    opener = Slot().opener;
  }
  return opener ? opener(error) : OpenNl80211(error);
}

ScopedWlanOpener::ScopedWlanOpener(Opener opener) {
  std::lock_guard lock(Slot().mu);
  previous_ = std::exchange(Slot().opener, std::move(opener));
}

ScopedWlanOpener::~ScopedWlanOpener() {
  std::lock_guard lock(Slot().mu);
  Slot().opener = std::move(previous_);
}

}  // namespace platform::wlan
