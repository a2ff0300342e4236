// Each safety rule of root's has one mechanism, and this scan of the
// product's sources holds it, as parts_test.cpp holds the layer's parts:
// who may change an entry is judged by access::JudgeOpen, JudgeAt or
// JudgePath with access::WhyNot (platform/access/who_may_change.h), a lock
// file is opened with fs::host::OpenLockFile (platform/files/lock_file.h)
// and waited on with WaitForFileLock (platform/process/lock_wait.h), a
// folder is made by fs::MakeFolders (platform/files/folder_maker.h). A line
// that judges a mode or an owner by hand, reads an ACL, makes a folder
// itself, or takes a lock with a wait of the kernel's (no bound, no stop)
// outside the files of the mechanisms and the few listed with their reason
// fails the test with its file and line.
//
// Scanned: the installer's, the downloader's, the tools' and the reporting
// SDK's sources (src, common, platform, teemo, tools, farsel_sdk). Not
// scanned: tests, fuzz harnesses and their helpers (*_test.cpp,
// *_testing.h, *_for_tests.*, *_fuzz.cpp, testing/, bench/): they build the
// very entries and locks the rules keep out (a folder others may write, a
// lock another user holds) to show that the product refuses them, and ship
// in no program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kScannedFolders[] = {"src", "common", "platform", "teemo", "tools", "farsel_sdk"};

// A place a rule's pattern may stand, and why.
struct Allowed {
  const char* file;  // below the source folder
  const char* reason;
  const char* only = nullptr;  // set: only the lines holding it, not the whole file
};

bool AllowedLine(const Allowed& allowed, std::string_view code) {
  return allowed.only == nullptr || code.find(allowed.only) != std::string_view::npos;
}

// One rule: what a line of code (its comment cut off) must not hold outside
// the files allowed.
struct Rule {
  const char* what;
  std::function<bool(std::string_view code)> found;
  std::vector<Allowed> allowed;
};

bool Contains(std::string_view code, std::string_view part) { return code.find(part) != std::string_view::npos; }

std::function<bool(std::string_view)> Holds(std::vector<std::string_view> parts) {
  return [parts](std::string_view code) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return Contains(code, part); });
  };
}

// A line that tests the write bits of a mode by hand: it names st_mode (or
// statx's stx_mode) with a `&` and a number that holds a group or other
// write bit (022, 0777, 18, 0x12, ...), in any spacing. The compiler
// refuses the rules' calls; a mode test is an expression, which this scan
// finds in the forms it is written.
bool ModeBitsTested(std::string_view code) {
  if ((!Contains(code, "st_mode") && !Contains(code, "stx_mode")) || !Contains(code, "&")) return false;
  static const std::regex number(R"(\b(0[xX][0-9a-fA-F]+|[0-9]+)\b)");
  const std::string line(code);
  for (auto it = std::sregex_iterator(line.begin(), line.end(), number); it != std::sregex_iterator(); ++it) {
    const std::string text = it->str();
    const bool octal = text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X';
    const unsigned long value = std::strtoul(text.c_str(), nullptr, octal ? 8 : 0);
    if ((value & 022) != 0) return true;
  }
  return false;
}

// flock without LOCK_NB (letting go, LOCK_UN, never waits), or a record
// lock that waits.
bool BlockingLock(std::string_view code) {
  if (Contains(code, "SETLKW")) return true;
  return Contains(code, "flock(") && !Contains(code, "LOCK_NB") && !Contains(code, "LOCK_UN") &&
         !Contains(code, "struct flock");
}

constexpr const char* kSdkJudgement =
    "the reporting SDK depends on nothing of ours: its own copy of the judgement, with the same answers and the "
    "same table test (who_may_change_test.cpp beside it)";

constexpr const char* kNamedObjects =
    "the named objects' folders: one name at a time in the root the maker made, with the owner and mode root "
    "keeps for them and takes back (security::TakeBack)";

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      {"a lock taken with a wait of the kernel's (no bound, no stop): fs::host::OpenLockFile + WaitForFileLock",
       BlockingLock,
       {
           {"platform/one_mechanism.h",
            "the rules' header: it names the waiting locks to have the compiler refuse them"},
           {"farsel_sdk/src/report/utils/files.cpp",
            "the reporting SDK depends on nothing of ours; its own bounded waits (a timer ends each blocking flock, "
            "and the host's stop)"},
       }},
      {"a mode or owner judged by hand: access::JudgeOpen, access::JudgeAt or access::JudgePath, and access::WhyNot",
       [](std::string_view code) {
         return Holds({"S_IWGRP", "S_IWOTH", "st_uid"})(code) || ModeBitsTested(code);
       },
       {
           {"platform/access/who_may_change.cpp", "the judgement itself, which every other place calls"},
           {"platform/elevated/whose_root.cpp",
            "whose root it is: names the one user besides root who may change the root (a group of one member is "
            "that member), which a yes or no cannot say; its ACLs are read through access::ReadAcl"},
           {"platform/store/hive_file.cpp",
            "a hive's link is followed only to a file of the root's own owner: an owner compared, not who else may "
            "change it (the file is judged as every hive is when it is opened); and a hive nobody may write is "
            "opened read-only, which is no judgement of who may"},
           {"platform/process/kernel.cpp",
            "the named objects' folders: their mode compared with the one root keeps for them, not who else may "
            "change them (that is judged through access)",
            "(st.st_mode & 07777) == want"},
           {"platform/store/sqlite_files.cpp",
            "a companion of SQLite's found open to others brought down to the mode its companions keep, by its "
            "owner: a mode set, not who else may change it (the hive with its companions is judged when opened)",
            "st.st_mode & ~kCompanionMode"},
           {"platform/store/sqlite_files.cpp", "the same: only the companion's owner (or root) sets its mode",
            "st.st_uid == ::geteuid()"},
           {"platform/elevated/security.cpp",
            "the named objects' folders root keeps: their mode compared with the one it keeps and named in the "
            "line that says it was taken back",
            "st.st_mode & 07777"},
           {"farsel_sdk/src/report/utils/who_may_change.cpp", kSdkJudgement},
       }},
      {"an ACL read: access::JudgeOpen, access::JudgeAt or access::JudgePath (or access::ReadAcl for who may)",
       Holds({"system.posix_acl"}),
       {
           {"platform/access/who_may_change.h", "the ACLs' names, for the layer"},
           {"farsel_sdk/src/report/utils/who_may_change.cpp", kSdkJudgement},
       }},
      {"a folder made by hand: fs::MakeFolders (platform/files/folder_maker.h: modes set whole, no link below the root "
       "followed, every folder on the way judged)",
       // std::filesystem's (which follow links and take the umask's
       // modes), a bare mkdir or mkdirat.
       Holds({"create_directories(", "create_directory(", "mkdir(", "mkdirat("}),
       {
           {"platform/files/folder_maker.cpp", "the maker itself: modes set whole, no link below the root followed"},
           {"platform/process/kernel.cpp", kNamedObjects},
           {"platform/process/ipc.cpp", kNamedObjects},
           {"platform/desktop/window.cpp",
            "the window classes' folders in the session's kernel namespace: owner-only, judged through access"},
           {"farsel_sdk/src/report/utils/paths.cpp",
            "the reporting SDK depends on nothing of ours; owner-only folders"},
           {"src/install_faults_fixture.h",
            "a test fixture of the end-to-end tests: it builds the roots and folders the runs are tried in"},
       }},
  };
  return rules;
}

bool IsTestSource(const stdfs::path& file) {
  const std::string stem = file.stem().string();
  return stem.ends_with("_test") || stem.ends_with("_fuzz") || stem.ends_with("_for_tests") ||
         stem.ends_with("_testing") || stem.ends_with("_test_fixture");
}

// The line without its comment.
std::string_view CodeOf(std::string_view line) {
  const size_t comment = line.find("//");
  return comment == std::string_view::npos ? line : line.substr(0, comment);
}

// Every line of the scanned sources below `source` that breaks a rule, as
// "<file>:<line>: <what>".
std::vector<std::string> Breaches(const stdfs::path& source, const std::vector<Rule>& rules) {
  std::vector<std::string> found;
  for (const char* folder : kScannedFolders) {
    if (!stdfs::is_directory(source / folder)) continue;
    for (const auto& item : stdfs::recursive_directory_iterator(source / folder)) {
      const stdfs::path& file = item.path();
      const std::string ext = file.extension().string();
      if (!item.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".cc") ||
          IsTestSource(file)) {
        continue;
      }
      const std::string name = stdfs::relative(file, source).generic_string();
      std::ifstream in(file);
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string_view code = CodeOf(line);
        for (const Rule& rule : rules) {
          if (!rule.found(code)) continue;
          if (std::any_of(rule.allowed.begin(), rule.allowed.end(),
                          [&](const Allowed& a) { return name == a.file && AllowedLine(a, code); })) {
            continue;
          }
          found.push_back(name + ":" + std::to_string(number) + ": " + rule.what);
        }
      }
    }
  }
  return found;
}

std::string AllLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  return all;
}

TEST(OneMechanism, NoSourceWritesASecondCopyOfARule) {
  const std::vector<std::string> found = Breaches(NUVAREL_SOURCE_DIR, Rules());
  EXPECT_TRUE(found.empty()) << "a second copy of a safety rule:" << AllLines(found);
}

// The code lines of a file (comments cut off).
std::vector<std::string> CodeLines(const stdfs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.emplace_back(CodeOf(line));
  return lines;
}

// Each allowed place is a file of the tree, with its reason, that still
// holds what its rule finds: an entry that matches nothing would let a copy
// in later without a word.
TEST(OneMechanism, EveryAllowedPlaceIsAFileWithItsReason) {
  const stdfs::path source = NUVAREL_SOURCE_DIR;
  for (const Rule& rule : Rules()) {
    for (const Allowed& allowed : rule.allowed) {
      SCOPED_TRACE(allowed.file);
      EXPECT_TRUE(stdfs::is_regular_file(source / allowed.file)) << "no such file";
      EXPECT_GT(std::string_view(allowed.reason).size(), 20u);
      const std::vector<std::string> lines = CodeLines(source / allowed.file);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& code) { return rule.found(code) && AllowedLine(allowed, code); }))
          << "allowed for " << rule.what << ", and holds nothing of it";
    }
  }
}

// The names each mechanism's define lets its files use
// (platform/one_mechanism.h).
const std::vector<std::pair<std::string, std::vector<std::string>>>& MechanismNames() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> names = {
      {"NUVAREL_LOCK_MECHANISM", {"flock", "lockf", "F_SETLKW", "F_OFD_SETLKW", "SYS_flock"}},
      {"NUVAREL_FOLDER_MECHANISM",
       {"mkdir", "mkdirat", "create_directory", "create_directories", "SYS_mkdir", "SYS_mkdirat"}},
      {"NUVAREL_JUDGEMENT_MECHANISM",
       {"getxattr", "lgetxattr", "fgetxattr", "stx_uid", "SYS_getxattr", "SYS_lgetxattr", "SYS_fgetxattr"}},
  };
  return names;
}

bool NamesWord(const std::string& code, const std::string& word) {
  const std::regex whole("\\b" + word + "\\b");
  return std::regex_search(code, whole);
}

// Each file the build lets use a rule's calls (cmake/one_mechanism.cmake)
// is a file of the tree, with its reason, that uses at least one name of
// each define it is given; and every define there is one the rules' header
// knows.
TEST(OneMechanism, EveryMechanismFileTheBuildExemptsUsesWhatItIsLetUse) {
  const stdfs::path source = NUVAREL_SOURCE_DIR;
  std::ifstream cmake(source / "cmake/one_mechanism.cmake");
  std::ifstream header_in(source / "platform/one_mechanism.h");
  const std::string header((std::istreambuf_iterator<char>(header_in)), std::istreambuf_iterator<char>());
  const std::regex entry(R"re(^\s*"([^|"]+)\|([A-Z_,]+)\|([^"]*)")re");
  int entries = 0;
  for (std::string line; std::getline(cmake, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, entry)) continue;
    ++entries;
    const std::string file = m[1];
    SCOPED_TRACE(file);
    EXPECT_TRUE(stdfs::is_regular_file(source / file)) << "no such file";
    EXPECT_GT(m[3].length(), 20) << "no reason";
    const std::vector<std::string> lines = CodeLines(source / file);
    std::stringstream defines(m[2]);
    for (std::string define; std::getline(defines, define, ',');) {
      SCOPED_TRACE(define);
      EXPECT_NE(header.find("#ifndef " + define), std::string::npos) << "a define the rules' header does not know";
      const auto names = std::find_if(MechanismNames().begin(), MechanismNames().end(),
                                      [&](const auto& n) { return n.first == define; });
      ASSERT_NE(names, MechanismNames().end());
      const bool uses = std::any_of(lines.begin(), lines.end(), [&](const std::string& code) {
        return std::any_of(names->second.begin(), names->second.end(),
                           [&](const std::string& word) { return NamesWord(code, word); });
      });
      EXPECT_TRUE(uses) << "exempt, and uses nothing the define lets it use";
    }
  }
  EXPECT_GT(entries, 0) << "no entry read from cmake/one_mechanism.cmake";
}

// The copies this scan was made against, put back in a fresh source tree,
// are each found with their file and line.
TEST(OneMechanism, TodaysCopiesPutBackAreFound) {
  const stdfs::path tree = stdfs::temp_directory_path() / ("one_mechanism_" + std::to_string(::getpid()));
  stdfs::remove_all(tree);
  const struct {
    const char* file;
    const char* line;
  } kCopies[] = {
      {"platform/net/firewall.cpp", "    if (fd_ >= 0 && ::flock(fd_, operation) != 0) {"},
      {"src/tool/crash_filter.cpp", "    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0) {"},
      {"platform/process/ipc.cpp", "  ::fcntl(fd, F_OFD_SETLKW, &lock);"},
      {"platform/elevated/security.cpp",
       "  return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !HasAcl(fd);"},
      {"src/impl/download_stage.cpp",
       "  if (::lgetxattr(host->c_str(), \"system.posix_acl_access\", nullptr, 0) > 0) return \"an ACL\";"},
      {"common/tavox_drun/tavox_sdk.cpp", "  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;"},
      {"platform/machine/root_dir.cpp", "    std::filesystem::create_directories(dir, ec);"},
      {"platform/desktop/shell.cpp", "  std::filesystem::create_directories(file.parent_path(), ec);"},
      {"platform/files/fs.cpp", "    if (mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return false;"},
  };
  for (const auto& copy : kCopies) {
    stdfs::create_directories((tree / copy.file).parent_path());
    std::ofstream(tree / copy.file) << "// a comment: flock(fd, LOCK_EX), st_uid\n" << copy.line << "\n";
  }
  const std::vector<std::string> found = Breaches(tree, Rules());
  stdfs::remove_all(tree);
  for (const auto& copy : kCopies) {
    const std::string at = std::string(copy.file) + ":2: ";
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& f) { return f.starts_with(at); }))
        << copy.file << AllLines(found);
  }
  EXPECT_EQ(found.size(), std::size(kCopies)) << AllLines(found);
}

// A mode's write bits tested by hand are found in the spellings a developer
// writes; a mode's kind or a bit that is no write bit is not.
TEST(OneMechanism, ModeTestsAreFoundInAnySpelling) {
  const struct {
    const char* code;
    bool found;
  } kLines[] = {
      {"  return (st.st_mode & 022) != 0;", true},
      {"  if (st.st_mode&0777) {", true},
      {"  const bool wide = 0002 & s.st_mode;", true},
      {"  return (x.stx_mode & 0x12) == 0;", true},
      {"  return (st.st_mode & 18) != 0;", true},
      {"  return S_ISDIR(st.st_mode);", false},
      {"  return (st.st_mode & S_IFMT) == S_IFREG;", false},
      {"  const bool sticky = (st.st_mode & 01000) != 0;", false},
  };
  for (const auto& line : kLines) {
    EXPECT_EQ(ModeBitsTested(line.code), line.found) << line.code;
  }
}

}  // namespace
