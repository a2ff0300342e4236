// Runs desktop-file-validate (Debian package desktop-file-utils) on a
// Desktop Entry file, so tests can require that every launcher they write is
// valid for the desktops that read it.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// What the validator printed (errors, warnings and hints alike), or a
// description of why it could not run; empty exactly when the file passed
// cleanly.
std::string DesktopFileProblems(const std::filesystem::path& file);

}  // namespace testing_support
