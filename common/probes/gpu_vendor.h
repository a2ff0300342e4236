// The vendor class of a graphics adapter from the names its OpenGL driver
// gives ("NVIDIA Corporation", "Mesa Intel(R) UHD Graphics 630"): "NVIDIA",
// "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN".
#pragma once

#include <string>
#include <string_view>

// Vendor and renderer are read together; the first maker named in them, in
// the order NVIDIA, AMD (also as "ATI" or "Radeon"), Intel, Qualcomm, wins.
// A maker counts only as a whole word, in any letter case: "INTEL CORPORATION"
// is Intel (the letters "ATI" inside "CORPORATION" are no word) and "nvidia"
// is NVIDIA. Microsoft is found as IsMicrosoftVendor finds it.
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer);

// Whether "Microsoft" occurs anywhere in the text, in any letter case.
bool IsMicrosoftVendor(std::string_view text);

// Whether part occurs in text, ASCII letters compared without case.
bool ContainsNoCaseA(std::string_view text, std::string_view part);
