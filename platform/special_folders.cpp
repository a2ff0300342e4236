#include "platform/special_folders.h"

#include "platform/root.h"
#include "platform/text.h"

namespace platform::special_folders {

std::u16string UserProfile() { return u"C:\\Users\\" + text::Utf8ToUtf16(root::LoginUserName()); }

std::u16string TempPath() {
  root::EnsureLayout();
  return UserProfile() + u"\\AppData\\Local\\Temp\\";
}

}  // namespace platform::special_folders
