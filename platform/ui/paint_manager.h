// The window toolkit's process-wide settings: the module its resources come
// from, the folder of its resources, the kind of resource store and the skin
// archive held in memory. Start-up fills them; the toolkit's windows read
// them when they load their layouts.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "platform/files/resources.h"

namespace platform::ui {

// Resource store kinds of the toolkit.
enum class ResourceType : int32_t {
  kFile = 1,
  kZip = 2,
  kResource = 3,
  kZipResource = 4,  // a zip archive held in memory
};

class PaintManager {
 public:
  static void SetInstance(resources::ModuleHandle instance);
  static resources::ModuleHandle GetInstance();
  // The module the toolkit's resources are found in: the instance unless
  // another one was set.
  static void SetResourceDll(resources::ModuleHandle module);
  static resources::ModuleHandle GetResourceDll();
  static void SetResourcePath(std::u16string path);
  static std::u16string GetResourcePath();
  static void SetResourceType(ResourceType type);
  static ResourceType GetResourceType();
  // The skin archive's bytes (which outlive the process's use of them) and
  // its password; an empty span when none was handed over.
  static void SetResourceZip(std::span<const uint8_t> zip, std::string password = {});
  static std::span<const uint8_t> GetResourceZip();
  static std::string GetResourceZipPassword();
};

}  // namespace platform::ui
