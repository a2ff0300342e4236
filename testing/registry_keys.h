// The emulated registry's keys and paths that the tests seed and read back,
// spelled as the product writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/store/registry.h"

namespace testing_support {

inline const std::u16string kProductKey = u"SOFTWARE\\Corvane\\Nuvarel";
inline const std::u16string kClientKey = u"SOFTWARE\\Corvane\\Nuvarel\\Nuvarel";
inline const std::u16string kUninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nuvarel";
inline const std::u16string kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const std::u16string kLauncher = u"C:\\Program Files\\Corvane\\Nuvarel\\Application\\NuvarelLauncher.exe";

// Text as Windows stores it in a REG_SZ value: UTF-16LE, with its
// terminating zero unless terminator is false.
inline std::string Utf16Bytes(std::u16string_view text, bool terminator = true) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  if (terminator) out.append(2, '\0');
  return out;
}

// Writes a REG_DWORD value, a type the product's QWORD readers must not take
// for their own.
inline bool WriteDword(platform::registry::Root root, std::u16string_view key, std::u16string_view name,
                       uint32_t value) {
  platform::registry::Key k;
  if (platform::registry::CreateKey(root, key, platform::registry::KEY_ALL_ACCESS, &k) != 0) return false;
  return k.SetValue(name, platform::registry::REG_DWORD,
                    std::string_view(reinterpret_cast<const char*>(&value), sizeof(value))) == 0;
}

}  // namespace testing_support
