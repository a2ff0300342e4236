// Release helper for reference-counted interface pointers.
#pragma once

namespace base {

// Releases the interface when there is one and leaves the pointer null.
template <typename T>
void ReleaseComPtr(T*& ptr) {
  if (ptr) {
    ptr->Release();
    ptr = nullptr;
  }
}

}  // namespace base
