// GUID texts of the SDK: 36 upper-case characters "8-4-4-4-12", no braces,
// from 16 random bytes made into a version 4 GUID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Farsel {

using GuidBytes = std::array<uint8_t, 16>;

// Fills the bytes from a random source; false when it fails.
using RandomSource = bool (*)(uint8_t* bytes, size_t size);

// The kernel's random source (getrandom).
bool KernelRandom(uint8_t* bytes, size_t size);

// The text of a GUID made from the bytes: the version nibble becomes 4 and
// the variant bits 10, as a generated GUID carries them.
std::string FormatGuid(const GuidBytes& bytes);

// A new GUID text from the source; empty when the source fails.
std::string NewGuidStringFrom(RandomSource source);

}  // namespace Farsel
