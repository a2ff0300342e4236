// The running Linux system as a person would name it: the distribution's
// name from /etc/os-release (or /usr/lib/os-release) and the kernel's release
// from /proc/sys/kernel/osrelease, both read through host_files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::os {

// PRETTY_NAME of an os-release text, else NAME and VERSION joined by a
// space; nullopt when neither is there. Values may be quoted with " or ' and
// use backslash escapes, as the format allows.
std::optional<std::string> PrettyNameOf(std::string_view os_release);

// The machine's distribution name; "Linux" when no os-release file names one.
std::string DistributionName();

// The kernel release ("6.1.0-18-amd64"); empty when it cannot be read.
std::string KernelRelease();

}  // namespace platform::os
