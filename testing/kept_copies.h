// Copies set aside earlier, under the names a set-aside in this second (or
// in any of the next minutes) would choose: a test that sets something aside
// then meets a taken name whatever second it runs in, and can tell whether a
// kept copy was replaced.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/scoped_root.h"

namespace testing_support {

// Makes "<file>.corrupt-<s>" for every s from two seconds ago to ten minutes
// ahead, each holding its own name; returns their paths.
inline std::vector<std::filesystem::path> TakeCorruptNames(const std::filesystem::path& file) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::filesystem::path> taken;
  for (auto s = now - 2; s <= now + 600; ++s) {
    taken.emplace_back(file.string() + ".corrupt-" + std::to_string(s));
    WriteHostFile(taken.back(), taken.back().filename().string());
  }
  return taken;
}

// The copies TakeCorruptNames made that no longer hold their own name.
inline std::vector<std::filesystem::path> ReplacedCopies(const std::vector<std::filesystem::path>& taken) {
  std::vector<std::filesystem::path> replaced;
  for (const auto& path : taken) {
    if (ReadHostFile(path) != path.filename().string()) replaced.push_back(path);
  }
  return replaced;
}

}  // namespace testing_support
