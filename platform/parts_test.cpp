// The layer's parts and what each may include. platform/ is one library, so
// the compiler takes an include of any of its folders; this scan of the
// layer's sources holds the rule instead: each part's library sources
// include only the parts below it, and its tests and test helpers only the
// parts its row names besides. An include the table does not allow fails
// with its file, line and the part it reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Part {
  const char* folder;
  std::vector<std::string> uses;        // what its library sources may include
  std::vector<std::string> tests_also;  // what its tests may include besides
};

// Bottom first; a part may use every part below it. access/ (who may
// change an entry) is the bottom of all: every part judges entries by it.
// ui/ is a library of its own on top of the layer.
const std::vector<Part>& Parts() {
  static const std::vector<Part> parts = {
      {"access", {}, {}},
      {"machine", {"access"}, {}},
      {"elevated", {"access", "machine"}, {"files", "net", "process", "system"}},
      {"files", {"access", "machine"}, {"process"}},
      {"process", {"access", "machine", "elevated", "files"}, {}},
      {"system", {"access", "machine", "elevated", "files", "process"}, {}},
      {"store", {"access", "machine", "elevated", "files", "process"}, {}},
      {"desktop", {"access", "machine", "elevated", "files", "process"}, {}},
      {"net", {"access", "machine", "elevated", "files", "process", "store"}, {}},
      {"ui", {"access", "machine", "elevated", "files", "process", "desktop"}, {}},
  };
  return parts;
}

// Tests, fuzz harnesses and the headers only they include.
bool IsForTests(const stdfs::path& file) {
  const std::string name = file.filename().string();
  const std::string stem = file.stem().string();
  return stem.ends_with("_test") || stem.ends_with("_fuzz") || stem.ends_with("_for_tests") ||
         stem.ends_with("_testing") || name == "fuzz_seeds";
}

// Every `#include "platform/<part>/..."` of a file: its line and the part.
std::vector<std::pair<int, std::string>> PartsIncluded(const stdfs::path& file) {
  std::vector<std::pair<int, std::string>> found;
  std::ifstream in(file);
  const std::string prefix = "#include \"platform/";
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.starts_with(prefix)) continue;
    const size_t end = line.find('/', prefix.size());
    if (end == std::string::npos) continue;
    found.emplace_back(number, line.substr(prefix.size(), end - prefix.size()));
  }
  return found;
}

// What the sources of the layer below `root` include against the table:
// one line per include.
std::vector<std::string> IncludesAgainstTheRule(const stdfs::path& root) {
  std::map<std::string, const Part*> by_folder;
  for (const Part& part : Parts()) by_folder[part.folder] = &part;
  std::vector<std::string> faults;
  for (const auto& entry : stdfs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    const auto at = by_folder.find(folder);
    if (at == by_folder.end()) {
      faults.push_back("platform/" + folder + "/ is a part the table does not name");
      continue;
    }
    const Part& part = *at->second;
    for (const auto& item : stdfs::recursive_directory_iterator(entry.path())) {
      const stdfs::path& file = item.path();
      if (!item.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h")) continue;
      const bool for_tests = IsForTests(file);
      for (const auto& [line, used] : PartsIncluded(file)) {
        if (used == folder) continue;
        const auto allowed = [&](const std::vector<std::string>& list) {
          return std::find(list.begin(), list.end(), used) != list.end();
        };
        if (allowed(part.uses) || (for_tests && allowed(part.tests_also))) continue;
        faults.push_back(stdfs::relative(file, root.parent_path()).string() + ":" + std::to_string(line) +
                         " includes platform/" + used + "/, which " + folder + "/ " +
                         (for_tests ? "and its tests " : "") + "may not use");
      }
    }
  }
  return faults;
}

TEST(PlatformParts, EachPartIncludesOnlyWhatTheTableAllows) {
  const std::vector<std::string> faults = IncludesAgainstTheRule(stdfs::path(NUVAREL_SOURCE_DIR) / "platform");
  std::string all;
  for (const std::string& fault : faults) all += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << "includes against the layer's parts:" << all;
}

// The library's uses go down: no part uses itself through the others.
TEST(PlatformParts, TheTableHasNoCircle) {
  std::map<std::string, std::vector<std::string>> uses;
  for (const Part& part : Parts()) uses[part.folder] = part.uses;
  std::set<std::string> done;
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    if (std::find(path.begin(), path.end(), folder) != path.end()) {
      std::string circle;
      for (const std::string& step : path) circle += step + " -> ";
      ADD_FAILURE() << "a circle: " << circle << folder;
      return;
    }
    if (!done.insert(folder).second) return;
    path.push_back(folder);
    for (const std::string& used : uses[folder]) visit(used);
    path.pop_back();
  };
  for (const Part& part : Parts()) visit(part.folder);
}

}  // namespace
