// Per-thread apartment bookkeeping of the Windows component model. Nothing
// here loads components: the layer's own objects (the firewall policy among
// them) work in any apartment. It keeps what initialising and uninitialising
// a thread means, so code written for that model keeps its balance: the
// first initialisation picks the thread's apartment, later ones in the same
// apartment are counted, one in another apartment is refused with
// kRpcEChangedMode, and each successful one is undone by one Uninitialize.
#pragma once

#include <cstdint>

namespace platform::com {

using HResult = int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;  // already initialised in that apartment
inline constexpr HResult kRpcEChangedMode = static_cast<HResult>(0x80010106u);

inline bool Succeeded(HResult hr) { return hr >= 0; }

enum class Apartment { kNone, kSingleThreaded, kMultiThreaded };

// CoInitializeEx of the calling thread.
HResult Initialize(Apartment apartment);
// CoUninitialize of the calling thread: undoes one successful Initialize;
// the last one leaves the thread without apartment.
void Uninitialize();

Apartment CurrentApartment();
// Successful initialisations of the calling thread not yet undone.
int InitializeCount();

}  // namespace platform::com
