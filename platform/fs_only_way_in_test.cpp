// Every file the installer and the reporting SDK keep or read in the root
// or the user's folders is opened through one file layer: platform::fs for
// the installer, utils::OpenRegularFile (farsel_sdk/src/report/utils/files.h)
// for the SDK, which depends on nothing of ours. Neither opens with a
// blocking open nor follows a link, and what is no regular file is set aside
// or refused. This scan of the product's sources finds every other way a
// file could be opened (std::ifstream / std::ofstream / std::fstream, fopen,
// open, openat, creat), so that a new path cannot miss the rule: it is
// either one that cannot meet a planted entry (a read of /proc, /sys or a
// device, a look with O_PATH, a folder, a fresh name made with O_EXCL) or one
// of the few places listed below with its reason.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// The folders of the installer and the SDK (skin/ packs at build time,
// tools/ are programs for people, testing/ and bench/ are not shipped).
constexpr const char* kProductFolders[] = {"common", "farsel_sdk", "platform", "src", "teemo"};

struct Allowed {
  const char* file;  // below the source folder
  int sites;         // how many opens there are justified
  const char* reason;
};

// Each place here opens a file another way, for the reason given. A change
// to the number of sites in a file fails the test: a new open is looked at,
// a removed one leaves no stale entry.
constexpr Allowed kAllowed[] = {
    {"platform/fs.cpp", 3,
     "the file layer itself (the files outside the root that the product only reads included: the user's own "
     "configuration, the deployment's settings and CA bundle)"},
    {"platform/tree_walk.cpp", 1,
     "the file layer's tree walk: an entry opened relative to its folder's descriptor, without blocking or "
     "following a link, and used only when fstat shows a regular file"},
    {"farsel_sdk/src/report/utils/files.cpp", 1, "the SDK's file layer, which mirrors platform::fs"},
    {"platform/machine.cpp", 1,
     "machine.json is read below the file layer (the drive map is made from it), without blocking and only "
     "when fstat shows a regular file"},
    {"platform/host_files.cpp", 1,
     "the host's own facts (/proc, /sys, /etc), read at their system paths or below a test's fixture folder"},
    {"platform/disks.cpp", 1, "mount facts below /sys, through the host-facts map"},
    {"platform/process.cpp", 1, "/proc/<pid> files named by the caller"},
    {"platform/ipc.cpp", 2,
     "the channel's lock file, opened O_RDWR relative to the channel's folder descriptor (which never blocks, "
     "also on a FIFO), only flocked, never read, and checked to be the file at the name after the lock"},
    {"platform/procfs.cpp", 1, "/proc entries relative to a /proc folder descriptor"},
    {"common/tavox_drun/tavox_sdk.cpp", 1,
     "the maker's library in the deployment's trusted folder: opened without blocking or following a link, "
     "loaded only when fstat shows a regular file with a trusted owner and mode"},
    {"farsel_sdk/src/report/machine_id/machine_facts.cpp", 3,
     "the machine's facts below /proc, /sys and /run/udev (a root folder only for tests)"},
};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The line without its comment and the text of its string literals (kept in
// *literals), so that neither a comment nor a message counts as code.
std::string CodeOf(const std::string& line, std::string* literals) {
  std::string code;
  bool in_string = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\' && i + 1 < line.size()) {
        literals->push_back(line[++i]);
      } else if (c == quote) {
        in_string = false;
        literals->push_back(' ');
        code.push_back(c);
      } else {
        literals->push_back(c);
      }
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '"' || (c == '\'' && !(i > 0 && IsWordChar(line[i - 1])))) {
      in_string = true;
      quote = c;
    }
    code.push_back(c);
  }
  return code;
}

// Whether name( is called at pos in code as the C library's function (not a
// member or a function of another namespace, and with an argument).
bool CallsLibraryFunction(const std::string& code, size_t pos, size_t length) {
  if (pos > 0 && IsWordChar(code[pos - 1])) return false;
  if (pos > 0 && code[pos - 1] == '.') return false;
  if (pos > 1 && code.compare(pos - 2, 2, "->") == 0) return false;
  if (pos > 1 && code.compare(pos - 2, 2, "::") == 0) {
    // "::open" and "std::fopen" are the library's; "TargetFile::open" not.
    const size_t before = pos - 2;
    const bool global = before == 0 || !IsWordChar(code[before - 1]);
    const bool std_ns =
        before >= 3 && code.compare(before - 3, 3, "std") == 0 && (before == 3 || !IsWordChar(code[before - 4]));
    if (!global && !std_ns) return false;
  }
  size_t i = pos + length;
  while (i < code.size() && code[i] == ' ') ++i;
  if (i >= code.size() || code[i] != '(') return false;
  ++i;
  while (i < code.size() && code[i] == ' ') ++i;
  return i < code.size() && code[i] != ')';
}

// The opens of a line that may meet what someone planted at a file's path.
int OpensIn(const std::string& line) {
  std::string literals;
  const std::string code = CodeOf(line, &literals);
  const std::string_view trimmed = std::string_view(code).substr(std::min(code.find_first_not_of(' '), code.size()));
  if (trimmed.starts_with("#")) return 0;
  // What cannot meet a planted file: a look without opening, a folder, a
  // fresh name, the kernel's own files.
  for (const char* safe : {"O_PATH", "O_DIRECTORY", "O_EXCL"}) {
    if (code.find(safe) != std::string::npos) return 0;
  }
  for (const char* system : {"/proc/", "/sys/", "/dev/"}) {
    if (literals.find(system) != std::string::npos) return 0;
  }
  int opens = 0;
  for (const char* stream : {"ifstream", "ofstream", "fstream"}) {
    for (size_t at = code.find(stream); at != std::string::npos; at = code.find(stream, at + 1)) {
      const size_t end = at + std::string_view(stream).size();
      if ((at > 0 && IsWordChar(code[at - 1])) || (end < code.size() && IsWordChar(code[end]))) continue;
      ++opens;
    }
  }
  for (const char* function : {"open", "openat", "open64", "fopen", "freopen", "creat"}) {
    const size_t length = std::string_view(function).size();
    for (size_t at = code.find(function); at != std::string::npos; at = code.find(function, at + 1)) {
      if (at + length < code.size() && IsWordChar(code[at + length])) continue;
      if (CallsLibraryFunction(code, at, length)) ++opens;
    }
  }
  return opens;
}

bool IsProductSource(const stdfs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".cpp" && path.extension() != ".h") return false;
  for (const char* not_shipped : {"_test.cpp", "_fuzz.cpp", "_test_util.h", "_fixture.h"}) {
    if (name.ends_with(not_shipped)) return false;
  }
  return path.string().find("/test_build/") == std::string::npos;
}

// file -> "line: text" of every open found.
std::map<std::string, std::vector<std::string>> ScanProduct(const stdfs::path& source) {
  std::map<std::string, std::vector<std::string>> found;
  for (const char* folder : kProductFolders) {
    for (const auto& entry : stdfs::recursive_directory_iterator(source / folder)) {
      if (!entry.is_regular_file() || !IsProductSource(entry.path())) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const int opens = OpensIn(line);
        for (int i = 0; i < opens; ++i) {
          found[entry.path().lexically_relative(source).string()].push_back(std::to_string(number) + ": " + line);
        }
      }
    }
  }
  return found;
}

TEST(FileLayerRule, TheScanFindsEveryWayToOpenAFile) {
  const struct Case {
    const char* line;
    int opens;
  } cases[] = {
      {R"(  std::ifstream in(WideToUtf8(path), std::ios::binary);)", 1},
      {R"(  std::ofstream out;)", 1},
      {R"(  std::fstream file(path);)", 1},
      {R"(  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);)", 1},
      {R"(      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {)", 1},
      {R"(  FILE* f = fopen(name, "r");)", 1},
      {R"(  FILE* f = std::fopen(name, "r");)", 1},
      {R"(  Fd lock(::openat(dir.get(), kLockName, O_RDWR | O_CREAT, 0600));)", 1},
      // Not opens of a stored file.
      {R"(  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);)", 0},
      {R"(  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);)", 0},
      {R"(  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);)", 0},
      {R"(  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);)", 0},
      {R"(  const int fd = fs::host::OpenRegularFile(path, O_RDONLY);)", 0},
      {R"(  file_ = OpenFile(path_, "rb+");)", 0},
      {R"(  bool open();)", 0},
      {R"(bool TargetFile::open() {)", 0},
      {R"(  if (!target->open()) return false;)", 0},
      {R"(  file.open(path);  // a member of our own)", 0},
      {R"(// open(2) on the mapped path with O_NOFOLLOW)", 0},
      {R"(  Log("cannot open(2) it");)", 0},
      {R"(#include <fstream>)", 0},
      {R"(  const bool reopen(x);)", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(OpensIn(c.line), c.opens) << c.line;
}

// Outside the file layers, the product opens a file only where the list
// above says why.
TEST(FileLayerRule, ProductCodeOpensFilesOnlyThroughTheFileLayer) {
  const stdfs::path source = NUVAREL_SOURCE_DIR;
  std::map<std::string, std::vector<std::string>> found = ScanProduct(source);
  for (const Allowed& allowed : kAllowed) {
    const auto it = found.find(allowed.file);
    const int sites = it == found.end() ? 0 : static_cast<int>(it->second.size());
    std::string lines;
    if (it != found.end()) {
      for (const std::string& line : it->second) lines += "\n  " + line;
    }
    EXPECT_EQ(sites, allowed.sites) << allowed.file << " (" << allowed.reason << "):" << lines;
    if (it != found.end()) found.erase(it);
  }
  for (const auto& [file, lines] : found) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    ADD_FAILURE() << file
                  << " opens a file outside the file layer (platform/fs.h, or utils/files.h in the SDK):" << text;
  }
}

}  // namespace
