/*
 * Wraps the platform layer's privilege, object-security, version, service and clipboard calls in
 * the plain answers the rest of the program works with. What is held for a scope, a privilege or
 * the open clipboard, is given back by a guard's destructor, and only when the guard's flag says
 * it was obtained, so an early exit needs no cleanup of its own. The clipboard copy throws between
 * its steps but hands the failure out as a value.
 */
#include "common/base/process_security.h"

#include <algorithm>

#include "platform/system/services.h"
#include "platform/system/sysinfo.h"

namespace base {

bool IsElevated() { return platform::security::IsElevated(); }

bool SetPrivilege(bool enable, std::u16string_view name) { return platform::security::AdjustPrivilege(name, enable); }

ScopedPrivilege::~ScopedPrivilege() {
  if (enabled) SetPrivilege(false, name);
}

const SecurityAttributes* GetNullDaclSecurityAttributes() {
  // Not a null DACL: the objects are the session user's and root's only.
  static const platform::security::ObjectSecurity descriptor = platform::security::SessionObjectSecurity();
  static const SecurityAttributes attributes{sizeof(SecurityAttributes), &descriptor, false};
  return &attributes;
}

bool IsWindows10OrLater() {
  const auto v = platform::sysinfo::GetWindowsVersion();
  if (!v) return false;
  // Major 6 counts only as 6.4; any other major must be 10 or more, so 6.3 and 9.0 fail while 10.0
  // and 11.0 pass.
  return (v->major == 6 && v->minor == 4) || (v->major != 6 && v->major > 9);
}

bool IsWindows7() {
  const auto v = platform::sysinfo::GetWindowsVersion();
  return v && v->major == 6 && v->minor == 1;
}

bool RemoveGetVtService() {
  // Opening the manager with all access needs elevation.
  if (!platform::security::IsElevated()) return false;
  if (!platform::services::Query(u"GET_VT")) return false;
  platform::services::Stop(u"GET_VT");
  platform::services::Delete(u"GET_VT");
  return true;
}

namespace clipboard {

ScopedClipboard::~ScopedClipboard() {
  memory.reset();
  if (opened) platform::clipboard::Close();
}

std::optional<ClipboardException> CopyText(std::u16string_view text) {
  try {
    // Lives inside the try, so unwinding frees the block and closes the clipboard before the
    // handler returns the failure.
    ScopedClipboard guard;
    int32_t error = 0;
    if (!platform::clipboard::Open(&error)) throw ClipboardException("OpenClipboard fail", error);
    guard.opened = true;
    guard.memory = platform::clipboard::Alloc(text.size() + 1, &error);
    if (!guard.memory) throw ClipboardException("GlobalAlloc fail", error);
    std::copy(text.begin(), text.end(), guard.memory->data());
    if (!platform::clipboard::SetText(&guard.memory, &error)) throw ClipboardException("SetClipboardData fail", error);
  } catch (const ClipboardException& failure) {
    return failure;
  }
  return std::nullopt;
}

}  // namespace clipboard
}  // namespace base
