// Folders of the emulated Windows user, all inside drive C: of the root.
#pragma once

#include <string>

namespace platform::special_folders {

// "C:\Users\<name>" of the login user.
std::u16string UserProfile();
// The user's temporary folder as the system reports it, with its trailing
// separator: "C:\Users\<name>\AppData\Local\Temp\". The folder exists.
std::u16string TempPath();

}  // namespace platform::special_folders
