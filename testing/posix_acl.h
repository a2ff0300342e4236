// POSIX ACLs for the tests of whose root an elevated run is: set on a file
// or folder as setfacl stores them (the kernel's extended attribute), so no
// tool is needed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace testing_support {

// Tags, and the id of the entries that name nobody.
inline constexpr uint32_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                          kAclOther = 0x20, kAclNoId = 0xffffffff;

// Entries of tag, permissions (rwx as 4, 2, 1) and id.
using Acl = std::vector<std::array<uint32_t, 3>>;

// An ACL for a folder of mode 0755 with one named entry `tag` `id` allowed
// `perm`, under `mask`; in the kernel's order.
Acl AclWith(uint32_t tag, uint32_t id, uint32_t perm, uint32_t mask);

// Sets the ACL `name` (system.posix_acl_access or system.posix_acl_default)
// of `path`.
::testing::AssertionResult SetAcl(const std::filesystem::path& path, const char* name, const Acl& acl);

}  // namespace testing_support
