// docs/overview.md follows one run through the code and says what each
// folder holds. It stays true only while what it cites exists: every path it
// cites in backticks (`path`, or `path:Function` for a function of that
// file) is checked here against the tree, and every folder of src/, common/
// and platform/, and every header of src/tool/, must have its line. A fault
// names the citation or the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

const stdfs::path& Root() {
  static const stdfs::path root(NUVAREL_SOURCE_DIR);
  return root;
}

std::string Read(const stdfs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Citation {
  int line;
  std::string path;      // relative to the source root
  std::string function;  // empty when only the path is cited
};

// The citations of the overview: backticked texts that start with a folder
// of the tree, with an optional ":Function" (qualified names allowed).
std::vector<Citation> Citations(const std::string& text) {
  static const std::regex quoted("`([^`\n]+)`");
  static const std::regex cited(
      R"(((?:src|common|platform|teemo|farsel_sdk|skin|testing|tools|bench|scripts|docs|cmake|config)/[\w./-]*)(?::([\w:~]+))?)");
  std::vector<Citation> found;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
      const std::string inside = (*it)[1].str();
      std::smatch parts;
      if (!std::regex_match(inside, parts, cited)) continue;
      found.push_back({number, parts[1].str(), parts[2].str()});
    }
  }
  return found;
}

// Whether `text` holds `name` as a whole word.
bool HoldsWord(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    const bool starts = at == 0 || !word(text[at - 1]);
    const bool ends = at + name.size() == text.size() || !word(text[at + name.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// Every part of a qualified name ("InstallWindow::Exec": InstallWindow and
// Exec) stands in the file.
bool NamesFunction(const std::string& text, const std::string& function) {
  size_t begin = 0;
  while (begin <= function.size()) {
    const size_t end = std::min(function.find("::", begin), function.size());
    if (!HoldsWord(text, function.substr(begin, end - begin))) return false;
    begin = end + 2;
  }
  return true;
}

std::string Overview() { return Read(Root() / "docs/overview.md"); }

TEST(Overview, EveryPathAndFunctionItCitesExists) {
  const std::string text = Overview();
  ASSERT_FALSE(text.empty()) << "docs/overview.md is missing";
  const std::vector<Citation> citations = Citations(text);
  EXPECT_GT(citations.size(), 50u) << "the citations are no longer found";
  std::string faults;
  for (const Citation& c : citations) {
    const std::string where = "docs/overview.md:" + std::to_string(c.line) + ": ";
    const stdfs::path path = Root() / c.path;
    std::error_code ec;
    if (!stdfs::exists(path, ec)) {
      faults += "\n  " + where + c.path + " does not exist";
      continue;
    }
    if (c.function.empty()) continue;
    if (!stdfs::is_regular_file(path, ec) || !NamesFunction(Read(path), c.function)) {
      faults += "\n  " + where + c.path + " does not name " + c.function;
    }
  }
  EXPECT_TRUE(faults.empty()) << "citations that do not hold:" << faults;
}

// A folder added to the code gets its line in the overview; so does each
// file of the tools' folder.
TEST(Overview, EveryFolderOfTheCodeAndEveryToolHasItsLine) {
  const std::string text = Overview();
  std::set<std::string> cited;
  for (const Citation& c : Citations(text)) cited.insert(c.path);
  // Data beside the tests, not code.
  const std::set<std::string> not_code = {"fuzz_seeds", "testdata"};
  std::vector<std::string> missing;
  for (const char* top : {"src", "common", "platform"}) {
    for (const auto& entry : stdfs::directory_iterator(Root() / top)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_directory() || not_code.count(name) != 0) continue;
      const std::string folder = std::string(top) + "/" + name + "/";
      if (cited.count(folder) == 0) missing.push_back(folder);
    }
  }
  for (const auto& entry : stdfs::directory_iterator(Root() / "src/tool")) {
    if (entry.path().extension() != ".h") continue;
    const std::string header = "src/tool/" + entry.path().filename().string();
    if (cited.count(header) == 0) missing.push_back(header);
  }
  std::sort(missing.begin(), missing.end());
  std::string all;
  for (const std::string& name : missing) all += "\n  " + name;
  EXPECT_TRUE(missing.empty()) << "without their line in docs/overview.md:" << all;
}

}  // namespace
