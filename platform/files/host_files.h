// Where the layer reads the host's own system files (/proc, /sys, /etc, /dev,
// /usr/share): the real tree, or a fixture tree that machine.json names as
// "host_root" (a relative path is taken below the root). A test lays out only
// the files it needs there; a file missing from the fixture reads as missing
// on a machine that does not have it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// Host path of an absolute system path ("/sys/class/power_supply").
std::filesystem::path Path(std::string_view absolute);

// A small system file read whole (at most limit bytes); nullopt when it
// cannot be opened.
std::optional<std::string> ReadFile(std::string_view absolute, size_t limit = 1 << 20);

// The file's text without trailing line feeds and spaces, as sysfs answers.
std::optional<std::string> ReadLine(std::string_view absolute);

}  // namespace platform::host
