// The layer's parts and what each may include. platform/ is one library, so
// the compiler takes an include of any of its folders; this scan of the
// layer's sources holds the rule instead. The table of parts is the one of
// docs/decisions/platform.md, read from there, so the record and the rule
// are one: each part's library sources include only the parts its row uses,
// and each part its row names is included by them; its tests and test
// helpers may include the parts of its last column besides. An include the
// table does not allow fails with its file, line and the part it reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

struct Part {
  std::string folder;
  std::string holds;                    // the row's "holds" cell
  std::vector<std::string> uses;        // what its library sources include
  std::vector<std::string> tests_also;  // what its tests may include besides
};

const stdfs::path& Source() {
  static const stdfs::path source(NUVAREL_SOURCE_DIR);
  return source;
}

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" `");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" `") + 1 - begin);
}

// "access, machine" -> {"access", "machine"}; "nothing" and "-" are none.
std::vector<std::string> PartList(const std::string& cell) {
  std::vector<std::string> parts;
  std::istringstream items(cell);
  for (std::string item; std::getline(items, item, ',');) {
    const std::string part = Trimmed(item);
    if (!part.empty() && part != "nothing" && part != "-") parts.push_back(part);
  }
  return parts;
}

// The rows of the table of parts in `record` (docs/decisions/platform.md),
// first row first: | `part/` | holds | uses | its tests also use |.
std::vector<Part> PartsOf(const std::string& record) {
  std::vector<Part> parts;
  std::istringstream lines(record);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| part | holds | uses |")) {
      in_table = true;
      continue;
    }
    if (!in_table || line.starts_with("|---")) continue;
    if (!line.starts_with("|")) break;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 4) continue;
    std::string folder = Trimmed(cells[0]);
    if (folder.ends_with('/')) folder.pop_back();
    parts.push_back({folder, cells[1], PartList(cells[2]), PartList(cells[3])});
  }
  return parts;
}

const std::vector<Part>& Parts() {
  static const std::vector<Part> parts = [] {
    std::ifstream in(Source() / "docs/decisions/platform.md");
    std::ostringstream text;
    text << in.rdbuf();
    return PartsOf(text.str());
  }();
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
// one line per include the table does not allow, and one per part a row
// names that no source of the part includes.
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
    std::set<std::string> used_by_library;
    std::set<std::string> used_by_tests;
    for (const auto& item : stdfs::recursive_directory_iterator(entry.path())) {
      const stdfs::path& file = item.path();
      if (!item.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h")) continue;
      const bool for_tests = IsForTests(file);
      for (const auto& [line, used] : PartsIncluded(file)) {
        if (used == folder) continue;
        (for_tests ? used_by_tests : used_by_library).insert(used);
        const auto allowed = [&](const std::vector<std::string>& list) {
          return std::find(list.begin(), list.end(), used) != list.end();
        };
        if (allowed(part.uses) || (for_tests && allowed(part.tests_also))) continue;
        faults.push_back(stdfs::relative(file, root.parent_path()).string() + ":" + std::to_string(line) +
                         " includes platform/" + used + "/, which " + folder + "/ " +
                         (for_tests ? "and its tests " : "") + "may not use");
      }
    }
    for (const std::string& used : part.uses) {
      if (used_by_library.count(used) == 0) {
        faults.push_back("the table says " + folder + "/ uses " + used + "/, which no library source of it includes");
      }
    }
    for (const std::string& used : part.tests_also) {
      if (used_by_tests.count(used) == 0) {
        faults.push_back("the table says the tests of " + folder + "/ use " + used + "/, which none of them includes");
      }
    }
  }
  return faults;
}

TEST(PlatformParts, EachPartIncludesOnlyWhatTheTableAllows) {
  const std::vector<std::string> faults = IncludesAgainstTheRule(Source() / "platform");
  std::string all;
  for (const std::string& fault : faults) all += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << "includes against the layer's parts:" << all;
}

// The library's uses go down: each row uses only the rows before it, so no
// part uses itself through the others.
TEST(PlatformParts, TheTableHasNoCircle) {
  ASSERT_GT(Parts().size(), 5u) << "the table of docs/decisions/platform.md is no longer found";
  std::set<std::string> before;
  for (const Part& part : Parts()) {
    for (const std::string& used : part.uses) {
      EXPECT_TRUE(before.count(used) != 0) << part.folder << "/ uses " << used << "/, which is not a row before it";
    }
    before.insert(part.folder);
  }
}

// Each backticked name of a row's "holds" is a file (name.h or name.cpp) or
// a folder (name/) of its part.
TEST(PlatformParts, EveryNameOfATableRowIsAFileOfItsPart) {
  std::string faults;
  for (const Part& part : Parts()) {
    const stdfs::path folder = Source() / "platform" / part.folder;
    for (size_t open = part.holds.find('`'); open != std::string::npos; open = part.holds.find('`', open + 1)) {
      const size_t close = part.holds.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string name = part.holds.substr(open + 1, close - open - 1);
      open = close;
      std::error_code ec;
      const bool exists = name.ends_with('/') ? stdfs::is_directory(folder / name, ec)
                                              : stdfs::exists(folder / (name + ".h"), ec) ||
                                                    stdfs::exists(folder / (name + ".cpp"), ec);
      if (!exists) faults += "\n  " + part.folder + "/ holds `" + name + "`, which is no file or folder of it";
    }
  }
  EXPECT_TRUE(faults.empty()) << "the table of parts names what its parts do not hold:" << faults;
}

}  // namespace
