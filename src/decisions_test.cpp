// docs/decisions.md and docs/decisions/*.md record what the code does, each
// entry naming its files, functions and tests. The record stays true only
// while those names exist, so every backticked name in it is held to the
// tree here, as overview_test.cpp holds docs/overview.md:
//  - a test name (`Suite.Case`, `Suite.*`, `Suite.Case/param`) must be a
//    TEST, TEST_F, TEST_P or TYPED_TEST of the tree;
//  - a path (a name with a '/', or a file name with a source or document
//    extension; `*` and `{h,cpp}` allowed; `path:Function` as the overview
//    writes it) must name a file or folder of the tree: from the source root
//    when it starts with a top folder, else as the end of some path of the
//    tree (`lock_file.h`, `request/`);
//  - a code name (`Qualified::Name`, `CamelCase`, `snake_case`, `ALL_CAPS`,
//    with or without a call's parentheses) must stand as a word in the
//    tree's sources, each part of a qualified name.
// Plain lower-case words (`lstat`, `root`, `poll`: system calls, commands,
// English) are not held: nearly every one stands somewhere in the tree, so
// holding them would prove nothing. Texts that are no name (options, SQL,
// placeholders with <...> or $VARS, Windows paths, host paths from '/') are
// left alone. The few names of other programs and libraries, and the places
// the build or a run makes, are listed below, each with its reason.
// The record's own links must lead to a file and heading that exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace decisions_record {

namespace stdfs = std::filesystem;

// Names the record may give that the tree never spells, and why.
struct Allowed {
  const char* name;
  const char* reason;
};

constexpr Allowed kOtherProgramsNames[] = {
    {"close_range", "a Linux system call, made by its number (SYS_close_range)"},
    {"_dl_find_object", "glibc's, which GCC's unwinder calls in the crash handler"},
    {"gtk_init", "GTK's start, which the GTK back end's signal guard must precede"},
    {"GtkFileChooserDialog", "GTK's folder chooser, made through gtk_file_chooser_dialog_new"},
    {"PEM_X509_INFO_read_bio", "OpenSSL's reader, named where the record says why we do not use it"},
    {"sqlite_sequence", "a table SQLite makes itself"},
    {"sqlite_autoindex_keys_1", "an index SQLite makes itself for a UNIQUE of the registry's schema"},
    {"sqlite_autoindex_vals_1", "an index SQLite makes itself for a UNIQUE of the registry's schema"},
};

// Paths the record may give that are not in the source tree: what the build
// makes and what a run makes in its root or reads from the host, by prefix.
constexpr Allowed kMadePlaces[] = {
    {"build/", "the build folder: programs, the skin and screenshots the build makes"},
    {"build-", "the fuzzing and ThreadSanitizer build folders scripts make"},
    {"bin/", "programs of the build folder's bin/"},
    {"drive_c/", "the root's C: drive, made at run time"},
    {"kernel/", "the root's named kernel objects, made at run time"},
    {"ipc/Global", "the root's IPC channels, made at run time"},
    {"ipc/Local-", "the root's IPC channels, made at run time"},
    {"registry/", "the root's hive files, made at run time"},
    {"firewall/", "the root's firewall rule store, made at run time"},
    {"queue/", "a block device's facts in /sys/block/<device>/queue/"},
};

const stdfs::path& Root() {
  static const stdfs::path root(NUVAREL_SOURCE_DIR);
  return root;
}

std::string Read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kTopFolders[] = {"src",   "common", "platform", "teemo", "farsel_sdk", "skin",   "testing",
                                       "tools", "bench",  "scripts",  "docs",  "cmake",      "config", ".ci"};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// What the record's names are held to: the tree's paths, the words of its
// sources and its tests.
struct Tree {
  std::set<std::string> paths;  // below the root; folders end in '/'
  std::unordered_set<std::string> words;
  std::set<std::string> suites;
  std::set<std::string> tests;               // "Suite.Case"
  std::map<std::string, std::string> texts;  // source path -> text

  // `words_too` false: only its tests count (this file, whose tables name
  // what is gone).
  void AddText(const std::string& path, const std::string& text, bool words_too = true) {
    if (words_too) texts[path] = text;
    size_t at = 0;
    const auto next_word = [&]() {
      while (at < text.size() && !IsWordChar(text[at])) ++at;
      const size_t begin = at;
      while (at < text.size() && IsWordChar(text[at])) ++at;
      return text.substr(begin, at - begin);
    };
    while (at < text.size()) {
      const std::string word = next_word();
      if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) continue;
      if (words_too) words.insert(word);
      if (word == "TEST" || word == "TEST_F" || word == "TEST_P" || word == "TYPED_TEST") AddTest(text, at);
    }
  }

  // The suite and case of TEST(Suite, Case) and its kin, from just after
  // the macro's name; line breaks may stand between them.
  void AddTest(const std::string& text, size_t at) {
    const auto skip_blanks = [&]() {
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    };
    const auto word = [&]() {
      const size_t begin = at;
      while (at < text.size() && IsWordChar(text[at])) ++at;
      return text.substr(begin, at - begin);
    };
    skip_blanks();
    if (at >= text.size() || text[at++] != '(') return;
    skip_blanks();
    const std::string suite = word();
    skip_blanks();
    if (suite.empty() || at >= text.size() || text[at++] != ',') return;
    skip_blanks();
    const std::string name = word();
    if (name.empty()) return;
    suites.insert(suite);
    tests.insert(suite + "." + name);
  }
};

bool IsSource(const stdfs::path& file) {
  static const std::set<std::string> kinds = {".cpp",  ".h",   ".c",    ".cmake", ".txt", ".sh",   ".py",
                                              ".supp", ".xml", ".json", ".in",    ".map", ".list", ""};
  return kinds.count(file.extension().string()) != 0;
}

// The tree below the root, without docs/ among the words (the record may not
// vouch for itself) and without this file's words (its table names what is
// gone), though with its tests.
Tree ReadTree() {
  Tree tree;
  for (const char* top : kTopFolders) {
    const stdfs::path folder = Root() / top;
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec)) continue;
    tree.paths.insert(std::string(top) + "/");
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      // Below the root: the iterator's paths start with the folder given.
      const std::string path = std::string(top) + it->path().generic_string().substr(folder.generic_string().size());
      if (it->is_directory()) {
        tree.paths.insert(path + "/");
        continue;
      }
      tree.paths.insert(path);
      const std::string stem = it->path().stem().string();
      if (it->path().extension() == ".cpp" && stem.ends_with("_fuzz")) {
        // The build's fuzz target of <name>_fuzz.cpp (cmake/nuvarel.cmake).
        tree.words.insert("fuzz_" + stem.substr(0, stem.size() - 5));
      }
      if (path.starts_with("docs/") || !IsSource(it->path())) continue;
      if (path.find("/fuzz_seeds/") != std::string::npos) continue;
      const std::string text = Read(it->path());
      if (text.find('\0') != std::string::npos) continue;
      tree.AddText(path, text, path != "src/decisions_test.cpp");
    }
  }
  for (const auto& entry : stdfs::directory_iterator(Root())) {
    if (entry.is_regular_file()) tree.paths.insert(entry.path().filename().string());
  }
  return tree;
}

const Tree& TheTree() {
  static const Tree tree = ReadTree();
  return tree;
}

// "a.{h,cpp}" -> "a.h", "a.cpp"; one brace at most.
std::vector<std::string> Expand(const std::string& token) {
  const size_t open = token.find('{');
  const size_t close = token.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return {token};
  std::vector<std::string> all;
  std::istringstream choices(token.substr(open + 1, close - open - 1));
  for (std::string choice; std::getline(choices, choice, ',');) {
    all.push_back(token.substr(0, open) + choice + token.substr(close + 1));
  }
  return all;
}

// Whether `pattern` ('*' for any run of characters) matches all of `text`.
bool Matches(std::string_view pattern, std::string_view text) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (size_t at = star; at <= text.size(); ++at) {
    if (Matches(rest, text.substr(at))) return true;
  }
  return false;
}

bool HasWord(const Tree& tree, const std::string& word) {
  if (word.find('*') == std::string::npos) return tree.words.count(word) != 0;
  return std::any_of(tree.words.begin(), tree.words.end(), [&](const std::string& w) { return Matches(word, w); });
}

bool StartsWithTopFolder(const std::string& path) {
  return std::any_of(std::begin(kTopFolders), std::end(kTopFolders),
                     [&](const char* top) { return path.starts_with(std::string(top) + "/"); });
}

// The paths of the tree that `path` names: itself from the root when it
// starts with a top folder, else every path that ends in it.
std::vector<std::string> PathsNamed(const Tree& tree, const std::string& path) {
  std::vector<std::string> named;
  const bool from_root = StartsWithTopFolder(path) || tree.paths.count(path) != 0;
  for (const std::string& candidate : tree.paths) {
    std::string_view as_file = candidate;
    if (as_file.ends_with('/') && !path.ends_with('/')) as_file.remove_suffix(1);
    if (from_root) {
      if (Matches(path, as_file)) named.push_back(candidate);
    } else {
      // The end of the path from a '/' on, matched as a whole.
      for (size_t slash = as_file.find('/'); slash != std::string_view::npos; slash = as_file.find('/', slash + 1)) {
        if (slash + 1 < as_file.size() && Matches(path, as_file.substr(slash + 1))) {
          named.push_back(candidate);
          break;
        }
      }
    }
  }
  return named;
}

template <size_t N>
const Allowed* Find(const Allowed (&list)[N], const std::string& name, bool prefix) {
  for (const Allowed& a : list) {
    if (prefix ? name.starts_with(a.name) : name == a.name) return &a;
  }
  return nullptr;
}

// Every part of a qualified name ("InstallWindow::Exec") stands as a word of
// `text`.
bool NamesEveryPart(const std::string& name, const std::function<bool(const std::string&)>& has) {
  size_t begin = 0;
  while (begin <= name.size()) {
    const size_t end = std::min(name.find("::", begin), name.size());
    std::string part = name.substr(begin, end - begin);
    if (part.starts_with('~')) part.erase(0, 1);
    if (!part.empty() && !has(part)) return false;
    begin = end + 2;
  }
  return true;
}

bool TextHasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !IsWordChar(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !IsWordChar(text[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// What is wrong with one backticked text of the record; empty when it holds
// or is no name this test holds.
std::string Fault(const Tree& tree, const std::string& token) {
  static const std::regex test_name(R"(([A-Z]\w*)\.(\*|[A-Z]\w*)(/\w+)?)");
  static const std::regex path_like(R"(([\w.*-]+(?:/[\w.*-]+)*/?)(?::([\w:~]+))?)");
  static const std::regex code_name(R"((~?[A-Za-z_][\w*]*(?:::~?[\w*]+)*)(?:\(.*\))?)");
  static const std::regex plain_word(R"([a-z0-9]+)");
  static const std::regex document(R"(.*\.(cpp|h|c|md|sh|cmake|txt|py|supp))");
  std::smatch m;
  if (std::regex_match(token, m, test_name)) {
    const std::string suite = m[1].str();
    if (m[2].str() == "*") return tree.suites.count(suite) != 0 ? "" : "no test suite " + suite;
    return tree.tests.count(suite + "." + m[2].str()) != 0 ? "" : "no such test";
  }
  for (const std::string& each : Expand(token)) {
    if (!std::regex_match(each, m, path_like)) continue;
    const std::string path = m[1].str();
    if (path.find('/') == std::string::npos && !std::regex_match(path, document)) continue;
    if (path.starts_with('.') && !path.starts_with(".ci/")) continue;
    if (Find(kMadePlaces, path, true) != nullptr) continue;
    const std::vector<std::string> named = PathsNamed(tree, path);
    if (named.empty()) return "no such file or folder " + path;
    const std::string function = m[2].str();
    if (function.empty()) continue;
    const bool named_there = std::any_of(named.begin(), named.end(), [&](const std::string& file) {
      const auto text = tree.texts.find(file);
      return text != tree.texts.end() &&
             NamesEveryPart(function, [&](const std::string& w) { return TextHasWord(text->second, w); });
    });
    if (!named_there) return path + " does not name " + function;
  }
  if (token.find('/') != std::string::npos) return "";
  if (!std::regex_match(token, m, code_name)) return "";
  const std::string name = m[1].str();
  if (std::regex_match(name, plain_word)) return "";
  if (Find(kOtherProgramsNames, name, false) != nullptr) return "";
  return NamesEveryPart(name, [&](const std::string& w) { return HasWord(tree, w); }) ? "" : "no such name in the tree";
}

// The record: docs/decisions.md and every docs/decisions/*.md.
std::vector<stdfs::path> RecordFiles() {
  std::vector<stdfs::path> files = {Root() / "docs/decisions.md"};
  for (const auto& entry : stdfs::directory_iterator(Root() / "docs/decisions")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The faults of one file of the record, one line each: file:line: `text`: fault.
std::vector<std::string> Faults(const Tree& tree, const std::string& where, const std::string& text) {
  static const std::regex quoted("`([^`\n]+)`");
  std::vector<std::string> faults;
  std::istringstream lines(text);
  int number = 0;
  bool in_code_block = false;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.starts_with("```")) {
      in_code_block = !in_code_block;
      continue;
    }
    if (in_code_block) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
      const std::string token = (*it)[1].str();
      const std::string fault = Fault(tree, token);
      if (!fault.empty()) faults.push_back(where + ":" + std::to_string(number) + ": `" + token + "`: " + fault);
    }
  }
  return faults;
}

// A heading's anchor as markdown renderers make it: lower case, punctuation
// dropped, blanks as '-'.
std::string Anchor(const std::string& heading) {
  std::string anchor;
  for (char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
      anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::set<std::string> Anchors(const std::string& text) {
  std::set<std::string> anchors;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with('#')) continue;
    const size_t start = line.find_first_not_of("# ");
    if (start != std::string::npos) anchors.insert(Anchor(line.substr(start)));
  }
  return anchors;
}

TEST(DecisionsRecord, EveryNameItGivesExistsInTheTree) {
  const Tree& tree = TheTree();
  ASSERT_GT(tree.tests.size(), 500u) << "the tree's tests are no longer found";
  std::string all;
  for (const stdfs::path& file : RecordFiles()) {
    for (const std::string& fault : Faults(tree, stdfs::relative(file, Root()).string(), Read(file))) {
      all += "\n  " + fault;
    }
  }
  EXPECT_TRUE(all.empty()) << "names of the record the tree does not hold:" << all;
}

// Names that left the tree and stayed in the record, and names of each kind
// that hold, through the same check.
TEST(DecisionsRecord, ANameGoneFromTheTreeIsCaughtAndOneThatStaysIsNot) {
  struct Case {
    const char* token;
    bool caught;
  };
  const Case cases[] = {
      {"SetAsideUnlessRootsAlone", true},
      {"reporting::NameHeldStore", true},
      {"InstallFaultsTest.AStopEndsAnElevatedRunWaitingOnAHeldChannelLock", true},
      {"Farsel::SetStoreLockWaitHandler", true},
      {"RootOwner.*", true},
      {"platform/machine/root.h", true},
      {"root.h", true},
      {"src/impl/install_stage_impl.*", true},
      {"platform/access/who_may_change.h:NoSuchJudgement", true},
      {"access::JudgeAt", false},
      {"access::WhyNot()", false},
      {"platform/access/who_may_change.h:access::JudgePath", false},
      {"platform/machine/root_dir.{h,cpp}", false},
      {"lock_file.h", false},
      {"Overview.EveryPathAndFunctionItCitesExists", false},
      {"Overview.*", false},
      {"fuzz_archive", false},
      {"close_range(3, ~0U)", false},
      {"kernel/Global", false},
      {"lstat", false},
      {"<root>/registry/HKLM.db", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!Fault(TheTree(), c.token).empty(), c.caught) << c.token << ": " << Fault(TheTree(), c.token);
  }
}

// Each rule is written once and the other places link to it, so a link must
// lead to a file of the record and a heading of it.
TEST(DecisionsRecord, EveryLinkLeadsToAFileAndHeadingThatExist) {
  static const std::regex link(R"(\]\(([^)#\s]*)(?:#([^)\s]*))?\))");
  std::string all;
  for (const stdfs::path& file : RecordFiles()) {
    const std::string text = Read(file);
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      for (std::sregex_iterator it(line.begin(), line.end(), link), end; it != end; ++it) {
        const std::string target = (*it)[1].str();
        if (target.starts_with("http")) continue;
        const stdfs::path linked = target.empty() ? file : file.parent_path() / target;
        const std::string where = stdfs::relative(file, Root()).string() + ":" + std::to_string(number) + ": ";
        std::error_code ec;
        if (!stdfs::exists(linked, ec)) {
          all += "\n  " + where + target + " does not exist";
          continue;
        }
        const std::string anchor = (*it)[2].str();
        if (!anchor.empty() && linked.extension() == ".md" && Anchors(Read(linked)).count(anchor) == 0) {
          all += "\n  " + where + target + "#" + anchor + " has no such heading";
        }
      }
    }
  }
  EXPECT_TRUE(all.empty()) << "links of the record that lead nowhere:" << all;
}

}  // namespace decisions_record
