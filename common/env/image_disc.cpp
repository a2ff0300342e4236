#include "common/env/image_disc.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/disk_util.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/winpath.h"

namespace {

constexpr char16_t kValueName[] = u"VDIImageDiscType";

std::atomic<int32_t> g_disc_type{-1};
std::mutex g_start_mutex;
bool g_update_started = false;
// Set at shutdown: a report made after the join (the report worker's last
// tasks) must not start a thread nobody would wait for.
bool g_update_closed = false;
std::atomic<uint32_t> g_bus_type{0};

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The image folder's root name: "D:" for a drive path, "\\server\share" for
// a UNC path, empty for a relative one.
std::u16string ImageRootName() {
  return platform::winpath::RootName(MultiInst::GetInstance().GetComponentRootPath(kComponentImage, false));
}

void WriteDiscType(uint64_t value) {
  if (!base::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(kComponentOther), kValueName,
                           value)) {
    LogCallSite("[ERROR] VDIImageDiscType could not be written")();
  }
}

}  // namespace

namespace {

// Never destroyed: a thread object still running at exit must not be
// destroyed by the exit handlers (that would end the process).
std::mutex& UpdateThreadMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::thread& UpdateThread() {
  static auto* thread = new std::thread;
  return *thread;
}

}  // namespace

void StartDetachedThread(std::function<void()> fn) {
  std::thread started(std::move(fn));
  std::thread finished;
  {
    std::lock_guard lock(UpdateThreadMutex());
    finished.swap(UpdateThread());
    UpdateThread().swap(started);
  }
  if (finished.joinable()) finished.join();
}

void JoinImageDiscUpdate() {
  {
    std::lock_guard lock(g_start_mutex);
    g_update_closed = true;
  }
  std::thread thread;
  {
    std::lock_guard lock(UpdateThreadMutex());
    thread.swap(UpdateThread());
  }
  if (thread.joinable()) thread.join();
}

void UpdateVdiImageDiscType() {
  base::PhysicalDiskMap map;
  map.GetLargestSsdVolume();  // collects the letters on solid-state disks
  const auto& ssd_letters = map.ssd_letters();
  if (ssd_letters.empty()) {
    WriteDiscType(0);
    return;
  }
  const std::u16string root_name = ImageRootName();
  if (root_name.empty()) {
    WriteDiscType(0);
    return;
  }
  const char16_t drive = AsciiLower(root_name[0]);
  for (char16_t letter : ssd_letters) {
    if (AsciiLower(letter) == drive) {
      WriteDiscType(1);
      return;
    }
  }
  WriteDiscType(0);
}

int32_t GetVdiImageDiscType(const DetachedThreadStarter& start) {
  const int32_t cached = g_disc_type.load();
  if (cached != -1) return cached;
  {
    std::lock_guard lock(g_start_mutex);
    if (!g_update_started && !g_update_closed) {
      try {
        start(UpdateVdiImageDiscType);
      } catch (const std::exception&) {
        // No thread now; the next call tries again.
        return -1;
      }
      g_update_started = true;
    }
  }
  const std::u16string key = MultiInst::GetInstance().GetComponentKey(kComponentOther);
  if (!base::RegHasQword(key, kValueName)) return -1;
  const auto value =
      static_cast<int32_t>(static_cast<uint32_t>(base::RegReadQword(HKEY_LOCAL_MACHINE, key, kValueName, 0)));
  g_disc_type.store(value);
  return value;
}

void CacheImageDiskBusType() {
  const std::u16string root_name = ImageRootName();
  const bool drive = root_name.size() >= 2 && root_name[1] == u':';
  g_bus_type.store(drive ? base::GetVolumeBusType(root_name[0]) : 0);
}

uint32_t ImageDiskBusType() { return g_bus_type.load(); }
