// Resources of the executable, embedded at build time and found by type and
// name as on Windows: a number (RT_RCDATA 109) or a text ("ZIPRES" 102), text
// compared without case, "#102" the same as 102. The CMake function
// nuvarel_embed_resources (cmake/embed_resources.cmake) generates the code
// that registers a target's resources before main runs; an .ico file becomes
// an icon group and one icon resource per image, as the resource compiler
// lays them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::resources {

class ResourceId {
 public:
  ResourceId(uint16_t number) : number_(number) {}                             // NOLINT: implicit like MAKEINTRESOURCE
  ResourceId(int number) : number_(static_cast<uint16_t>(number)) {}           // NOLINT
  ResourceId(std::u16string_view text);                                        // NOLINT
  ResourceId(const char16_t* text) : ResourceId(std::u16string_view(text)) {}  // NOLINT

  bool is_number() const { return text_.empty(); }
  uint16_t number() const { return number_; }
  // Upper-cased text; empty for a number.
  const std::u16string& text() const { return text_; }

  friend bool operator==(const ResourceId&, const ResourceId&) = default;
  friend auto operator<=>(const ResourceId&, const ResourceId&) = default;

 private:
  uint16_t number_ = 0;
  std::u16string text_;
};

inline constexpr uint16_t kTypeIcon = 3;
inline constexpr uint16_t kTypeRcData = 10;
inline constexpr uint16_t kTypeGroupIcon = 14;

// The module whose resources are looked up: this executable.
struct Module;
using ModuleHandle = const Module*;
ModuleHandle CurrentModule();

// The bytes of a resource, valid for the life of the process; nullopt when
// the module is null or has no such resource. An empty resource is found
// with no bytes.
std::optional<std::span<const uint8_t>> Find(ModuleHandle module, const ResourceId& name, const ResourceId& type);

// Called by the generated registration code. A later registration of the
// same type and name replaces the earlier one.
void Register(const ResourceId& type, const ResourceId& name, const uint8_t* data, size_t size);
// Registers the images of an .ico file as icon resources (numbered from the
// first number no icon uses yet) and its directory as the icon group `group`
// (14-byte entries naming those numbers). False, with nothing registered,
// when the file is not a well-formed icon file.
bool RegisterIconFile(uint16_t group, const uint8_t* data, size_t size);

}  // namespace platform::resources
