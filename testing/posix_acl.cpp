/*
 * Builds a POSIX ACL in memory and stores it as the raw bytes of the kernel's extended attribute.
 * SetAcl writes entries in the order given, so an Acl not made by AclWith must be sorted already.
 */
#include "testing/posix_acl.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

Acl AclWith(uint32_t tag, uint32_t id, uint32_t perm, uint32_t mask) {
  Acl acl = {{kAclUserObj, 7, kAclNoId},
             {tag, perm, id},
             {kAclGroupObj, 5, kAclNoId},
             {kAclMask, mask, kAclNoId},
             {kAclOther, 5, kAclNoId}};
  // Arrays compare by tag first, so a kAclGroup entry (0x08) moves behind kAclGroupObj (0x04); the
  // kernel refuses tags out of order.
  std::sort(acl.begin(), acl.end());
  return acl;
}

::testing::AssertionResult SetAcl(const std::filesystem::path& path, const char* name, const Acl& acl) {
  // Little-endian: the version (2), then each entry's tag, permissions, id.
  std::string value;
  const auto put = [&](uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : acl) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
    return ::testing::AssertionFailure() << "setting " << name << " of " << path << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing_support
