// The process's security context and a few system facilities: elevation,
// token privileges, the security of the installer's named objects, the
// Windows version tests, removal of the virtualization probe's driver
// service, and the clipboard copy's exception and guard.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/desktop/clipboard.h"
#include "platform/elevated/security.h"

namespace base {

// Whether the process runs elevated (euid 0; machine.json "elevated" pins it).
bool IsElevated();

// Switches a privilege of the process on or off. False when the name is
// unknown or the change is refused; a privilege the process does not hold
// is no failure.
bool SetPrivilege(bool enable, std::u16string_view name);

// A privilege switched on for a scope: the owner sets `enabled` from
// SetPrivilege(true, name); the destructor switches it off again when set.
struct ScopedPrivilege {
  std::u16string_view name;
  bool enabled = false;

  explicit ScopedPrivilege(std::u16string_view privilege) : name(privilege) {}
  ~ScopedPrivilege();
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;
};

// The security of the installer's named kernel objects (mutexes, IPC
// channels and markers). They are shared between the user's elevated and
// non-elevated processes, and with nobody else: the descriptor grants the
// session's login user and root, not every user of the machine.
struct SecurityAttributes {
  uint32_t length = sizeof(SecurityAttributes);
  const platform::security::ObjectSecurity* security_descriptor = nullptr;
  bool inherit_handle = false;
};
// Built once per process (thread-safe); nullptr when it could not be built,
// and callers then create their objects with the layer's default security.
const SecurityAttributes* GetNullDaclSecurityAttributes();

bool IsWindows10OrLater();
bool IsWindows7();

// Stops and deletes the service "GET_VT". True when the service existed; false
// when it does not or the service manager cannot be opened with all access
// (the process is not elevated).
bool RemoveGetVtService();

namespace clipboard {

// Thrown by the clipboard copy for the step that failed ("OpenClipboard fail",
// "GlobalAlloc fail", "GlobalLock fail", "GlobalUnlock fail",
// "SetClipboardData fail") with the system's error code.
class ClipboardException : public std::runtime_error {
 public:
  ClipboardException(const std::string& message, int32_t error) : std::runtime_error(message), error_(error) {}
  int32_t error() const { return error_; }

 private:
  int32_t error_;
};

// The guard of one clipboard copy: closes the clipboard when this copy opened
// it and frees the text block while the copy still owns it (the clipboard
// owns it once it has accepted it).
struct ScopedClipboard {
  bool opened = false;
  platform::clipboard::BlockPtr memory;

  ScopedClipboard() = default;
  ~ScopedClipboard();
  ScopedClipboard(const ScopedClipboard&) = delete;
  ScopedClipboard& operator=(const ScopedClipboard&) = delete;
};

// Copies `text` to the clipboard as plain text, where other programs read
// it after the copy returns: nothing when it is there, else the step that
// failed with the system's error (the clipboard closed and the block freed).
std::optional<ClipboardException> CopyText(std::u16string_view text);

}  // namespace clipboard
}  // namespace base
