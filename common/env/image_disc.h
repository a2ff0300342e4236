// What kind of disk holds the engine's Android image: the stored
// "VDIImageDiscType" (1 solid-state, 0 not), worked out on a detached thread,
// and the image disk's bus type. Both feed report parameters.
#pragma once

#include <cstdint>
#include <functional>

// Starts the callable on a thread of its own that no caller waits for;
// throws std::system_error when no thread can be started. The thread is
// joined by JoinImageDiscUpdate, before the process's shutdown takes down
// what it uses.
using DetachedThreadStarter = std::function<void(std::function<void()>)>;
void StartDetachedThread(std::function<void()> fn);
// Waits for the thread StartDetachedThread started, if any (shutdown); from
// then on GetVdiImageDiscType starts none and reads only what is stored.
void JoinImageDiscUpdate();

// The stored type, kept once read; -1 while none is stored. The first call
// of the process starts UpdateVdiImageDiscType on a detached thread; when the
// thread cannot be started the answer is -1 and a later call tries again.
int32_t GetVdiImageDiscType(const DetachedThreadStarter& start = StartDetachedThread);
// Writes "VDIImageDiscType" under the product key of HKEY_LOCAL_MACHINE: 1
// when the image folder's drive is on a solid-state disk, else 0.
void UpdateVdiImageDiscType();

// Sets ImageDiskBusType to the bus type (STORAGE_BUS_TYPE numbering) of the
// disk under the image folder's drive; 0 when it has none.
void CacheImageDiskBusType();
uint32_t ImageDiskBusType();
