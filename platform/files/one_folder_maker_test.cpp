// The product's folders are made by one maker (platform/files/folder_maker.h:
// modes set whole, no link below the root followed, every folder on the way
// judged). This scan of the sources names, with file and line, every other
// place that makes a folder itself: std::filesystem's create_directory and
// create_directories (which follow links and take the umask's modes) and a
// bare mkdir or mkdirat, outside the few files allowed below, each with its
// reason. Tests, fuzz harnesses, test fixtures, the test peers (testing/)
// and benchmarks make folders of their own and are not scanned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace one_folder_maker_test {
namespace {

namespace stdfs = std::filesystem;

// The program's sources.
constexpr const char* kScanned[] = {"platform", "src", "common", "teemo", "tools", "farsel_sdk"};

// Files that make folders themselves, and why.
const std::map<std::string, std::string>& Allowed() {
  static const std::map<std::string, std::string> allowed = {
      {"platform/files/folder_maker.cpp", "the maker itself"},
      {"platform/process/kernel.cpp",
       "the named objects' folders: one name at a time in the root the maker made, with the owner and mode that "
       "root keeps for them and takes back (security::TakeBack)"},
      {"platform/process/ipc.cpp",
       "the IPC channels' folders: one name at a time with mkdirat and O_NOFOLLOW, kept and taken back as the "
       "named objects' folders"},
      {"platform/desktop/window.cpp",
       "the window classes' folders in the session's kernel namespace: owner-only, their owner checked"},
      {"farsel_sdk/src/report/utils/paths.cpp", "the reporting SDK depends on nothing of ours"},
  };
  return allowed;
}

bool IsForTests(const stdfs::path& file) {
  const std::string stem = file.stem().string();
  return stem.ends_with("_test") || stem.ends_with("_fuzz") || stem.ends_with("_for_tests") ||
         stem.ends_with("_testing") || stem.ends_with("_fixture") || file.filename() == "fuzz_seeds";
}

// Each line of the sources below `source_dir` that makes a folder outside
// the allowed files: "file:line: text".
std::vector<std::string> FolderMakersOutsideTheMaker(const stdfs::path& source_dir) {
  static const std::regex maker(R"((\bcreate_director(y|ies)|\bmkdir(at)?)\s*\()");
  std::vector<std::string> found;
  for (const char* top : kScanned) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(source_dir / top, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      const stdfs::path& file = it->path();
      if (!it->is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h") || IsForTests(file)) {
        continue;
      }
      const std::string name = stdfs::relative(file, source_dir).generic_string();
      if (Allowed().count(name)) continue;
      std::ifstream in(file);
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        const size_t comment = line.find("//");
        const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
        if (std::regex_search(code, maker)) found.push_back(name + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  return found;
}

TEST(OneFolderMaker, NoSourceMakesAFolderButTheMaker) {
  const std::vector<std::string> found = FolderMakersOutsideTheMaker(NUVAREL_SOURCE_DIR);
  std::string all;
  for (const std::string& line : found) all += "\n  " + line;
  EXPECT_TRUE(found.empty()) << "folders made outside platform/files/folder_maker.h (MakeFolders):" << all;
}

// Every allowed file still makes folders: an entry that no longer needs its
// place is taken off the list.
TEST(OneFolderMaker, EveryAllowedFileStillMakesFolders) {
  static const std::regex maker(R"((\bcreate_director(y|ies)|\bmkdir(at)?)\s*\()");
  for (const auto& [name, why] : Allowed()) {
    std::ifstream in(stdfs::path(NUVAREL_SOURCE_DIR) / name);
    bool makes = false;
    for (std::string line; !makes && std::getline(in, line);) makes = std::regex_search(line, maker);
    EXPECT_TRUE(makes) << name << " (" << why << ") makes no folder";
  }
}

}  // namespace
}  // namespace one_folder_maker_test
