// The installer's one gateway to the registry: seven helpers that read and
// write strings and numbers, test for a number, delete values and delete a
// key with everything beneath it. They keep no state, never log and never
// throw; every failure becomes the caller's default or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/registry.h"

inline constexpr platform::registry::Root HKEY_LOCAL_MACHINE = platform::registry::Root::kLocalMachine;
inline constexpr platform::registry::Root HKEY_CURRENT_USER = platform::registry::Root::kCurrentUser;
inline constexpr platform::registry::Root HKEY_CLASSES_ROOT = platform::registry::Root::kClassesRoot;

namespace base {

using RegRoot = platform::registry::Root;

std::u16string RegReadString(RegRoot root, std::u16string_view sub_key, std::u16string_view name,
                             std::u16string_view default_text);
uint64_t RegReadQword(RegRoot root, std::u16string_view sub_key, std::u16string_view name, uint64_t default_value);
// The writers give the registry's status through `status` when asked, so a
// caller can log what failed. A write's result is the caller's to use: a
// failed write that nobody reads is a failure reported as success.
[[nodiscard]] bool RegWriteString(RegRoot root, std::u16string_view sub_key, std::u16string_view name,
                                  std::u16string_view text, platform::registry::Status* status = nullptr);
[[nodiscard]] bool RegWriteQword(RegRoot root, std::u16string_view sub_key, std::u16string_view name, uint64_t value,
                                 platform::registry::Status* status = nullptr);
// Under HKEY_LOCAL_MACHINE.
bool RegHasQword(std::u16string_view sub_key, std::u16string_view name);
// Under HKEY_CURRENT_USER.
[[nodiscard]] bool RegDeleteValues(std::u16string_view sub_key, const std::vector<std::u16string>& names);
[[nodiscard]] bool RegDeleteTree(RegRoot root, std::u16string_view sub_key);

}  // namespace base
