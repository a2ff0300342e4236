/*
 * Keeps an apartment and a count per thread; no lock is needed, as each thread reaches only its
 * own copy.
 */
#include "platform/process/com.h"

namespace platform::com {
namespace {

struct ThreadState {
  Apartment apartment = Apartment::kNone;
  int count = 0;
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

HResult Initialize(Apartment apartment) {
  if (apartment == Apartment::kNone) return kSFalse;
  auto& s = State();
  if (s.count == 0) {
    s.apartment = apartment;
    s.count = 1;
    return kSOk;
  }
  // A refused call leaves the count as it was, so it must not be paired with an Uninitialize.
  if (s.apartment != apartment) return kRpcEChangedMode;
  ++s.count;
  return kSFalse;
}

void Uninitialize() {
  auto& s = State();
  if (s.count == 0) return;
  if (--s.count == 0) s.apartment = Apartment::kNone;
}

Apartment CurrentApartment() { return State().apartment; }
int InitializeCount() { return State().count; }

}  // namespace platform::com
