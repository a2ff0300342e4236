/*
 * Keeps one set of resource settings for the whole process in a single function-local object,
 * which the static setters write and the getters read. Each access takes the same mutex, and the
 * getters return by value, so no caller holds a reference into the state once the lock is
 * released.
 */
#include "platform/ui/paint_manager.h"

namespace platform::ui {
namespace {

struct State {
  std::mutex mutex;
  resources::ModuleHandle instance = nullptr;
  resources::ModuleHandle resource_dll = nullptr;
  std::u16string path;
  ResourceType type = ResourceType::kFile;
  std::span<const uint8_t> zip;
  std::string password;
};

State& Get() {
  static State state;
  return state;
}

}  // namespace

void PaintManager::SetInstance(resources::ModuleHandle instance) {
  std::lock_guard lock(Get().mutex);
  Get().instance = instance;
}

resources::ModuleHandle PaintManager::GetInstance() {
  std::lock_guard lock(Get().mutex);
  return Get().instance;
}

void PaintManager::SetResourceDll(resources::ModuleHandle module) {
  std::lock_guard lock(Get().mutex);
  Get().resource_dll = module;
}

resources::ModuleHandle PaintManager::GetResourceDll() {
  std::lock_guard lock(Get().mutex);
  // The instance stands in until a resource module is set, and again after it is set to null.
  return Get().resource_dll ? Get().resource_dll : Get().instance;
}

void PaintManager::SetResourcePath(std::u16string path) {
  std::lock_guard lock(Get().mutex);
  Get().path = std::move(path);
}

std::u16string PaintManager::GetResourcePath() {
  std::lock_guard lock(Get().mutex);
  return Get().path;
}

void PaintManager::SetResourceType(ResourceType type) {
  std::lock_guard lock(Get().mutex);
  Get().type = type;
}

ResourceType PaintManager::GetResourceType() {
  std::lock_guard lock(Get().mutex);
  return Get().type;
}

void PaintManager::SetResourceZip(std::span<const uint8_t> zip, std::string password) {
  std::lock_guard lock(Get().mutex);
  // Only the view is stored, not the bytes. Archive and password change under one lock, and a call
  // without a password clears the earlier one.
  Get().zip = zip;
  Get().password = std::move(password);
}

std::span<const uint8_t> PaintManager::GetResourceZip() {
  std::lock_guard lock(Get().mutex);
  return Get().zip;
}

std::string PaintManager::GetResourceZipPassword() {
  std::lock_guard lock(Get().mutex);
  return Get().password;
}

}  // namespace platform::ui
