/*
 * Sorts an adapter into a vendor class by looking for maker names as whole words in the vendor and
 * renderer texts. The joined text is split into lower-case words and tried against an ordered rule
 * table; only when no rule matches is Microsoft looked for, as a plain substring.
 */
#include "common/probes/gpu_vendor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text's words in lower case: runs of ASCII letters and digits. "Intel(R)"
// gives "intel" and "r"; "GeForce/NVIDIA" gives "geforce" and "nvidia".
std::vector<std::string> LowerWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

struct VendorRule {
  std::array<std::string_view, 3> words;  // lower case; empty slots unused
  const char* vendor_class;
};

// The order is the priority: a text naming both NVIDIA and AMD is NVIDIA.
constexpr std::array<VendorRule, 4> kVendorRules = {{
    {{"nvidia"}, "NVIDIA"},
    {{"amd", "ati", "radeon"}, "AMD"},
    {{"intel"}, "Intel"},
    {{"qualcomm"}, "Qualcomm"},
}};

}  // namespace

bool ContainsNoCaseA(std::string_view text, std::string_view part) {
  return Lower(text).find(Lower(part)) != std::string::npos;
}

bool IsMicrosoftVendor(std::string_view text) { return ContainsNoCaseA(text, "Microsoft"); }

std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer) {
  std::string text(vendor);
  // Without the space, "AMD" and "Radeon" would fuse into the single word "amdradeon" and match no
  // rule.
  text += ' ';
  text += renderer;
  const std::vector<std::string> words = LowerWords(text);
  for (const VendorRule& rule : kVendorRules) {
    for (const std::string_view w : rule.words) {
      if (!w.empty() && std::find(words.begin(), words.end(), w) != words.end()) return rule.vendor_class;
    }
  }
  if (IsMicrosoftVendor(text)) return "Microsoft";
  return "UNKNOWN";
}
