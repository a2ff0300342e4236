// The run's exit code has one owner: GlobalConfig::SetRunResult (and
// ResetRunResult, which only tests call) writes it, every other place asks
// it to. The compiler keeps the field private; this scan of the sources
// also refuses a write through the configuration object anywhere else
// (an assignment, a store, an exchange, an increment), as a field made
// public again or a second setter would allow, naming its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// The folders whose sources may reach the configuration.
constexpr const char* kFolders[] = {"src", "common", "platform", "teemo", "farsel_sdk", "testing", "tools", "bench"};

// The owner's file and the functions in it that may write the field.
constexpr const char* kOwnerFile = "src/global_config.cpp";
constexpr const char* kOwnerFunctions[] = {"void GlobalConfig::SetRunResult(", "void GlobalConfig::ResetRunResult("};

// A write to the exit code's field on what follows `object`.
std::regex WriteThrough(const std::string& object) {
  return std::regex("(" + object +
                    R"()\s*(\.|->)\s*exit_code_?\s*(=[^=]|\+=|-=|\|=|&=|\+\+|--|\.store\s*\(|\.exchange\s*\(|)"
                    R"(\.compare_exchange_\w+\s*\(|\.fetch_\w+\s*\())");
}

// The names a file binds to the configuration object: references and
// pointers of type GlobalConfig, and `auto` ones bound to GetInstance().
std::vector<std::string> ConfigNames(const std::vector<std::string>& lines) {
  static const std::regex typed(R"(GlobalConfig\s*[&*]\s*(\w+))");
  static const std::regex bound(R"(auto\s*[&*]\s*(\w+)\s*=\s*&?\s*GlobalConfig::GetInstance\(\))");
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    for (const std::regex* pattern : {&typed, &bound}) {
      for (std::sregex_iterator it(line.begin(), line.end(), *pattern), end; it != end; ++it) {
        names.push_back((*it)[1].str());
      }
    }
  }
  return names;
}

// Every write of the exit code outside its owner under `root`: one line
// each, "file:line: text".
std::vector<std::string> WritesOutsideTheOwner(const stdfs::path& root) {
  static const std::regex storage(R"(\bexit_code_\s*(=[^=]|\.store\s*\(|\.exchange\s*\(|\.compare_exchange_\w+\s*\())");
  std::vector<std::string> faults;
  for (const char* folder : kFolders) {
    if (!stdfs::exists(root / folder)) continue;
    for (const auto& item : stdfs::recursive_directory_iterator(root / folder)) {
      const stdfs::path& file = item.path();
      if (!item.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h")) continue;
      const std::string name = stdfs::relative(file, root).generic_string();
      std::ifstream in(file);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      const bool owner_file = name == kOwnerFile;
      const bool knows_config = owner_file || name == "src/global_config.h" ||
                                std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                                  return line.find("GlobalConfig") != std::string::npos;
                                });
      if (!knows_config) continue;
      std::string objects = R"(GetInstance\(\))";
      for (const std::string& bound : ConfigNames(lines)) objects += "|\\b" + bound;
      const std::regex write = WriteThrough(objects);
      bool in_owner = false;
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (owner_file) {
          for (const char* function : kOwnerFunctions) {
            if (line.starts_with(function)) in_owner = true;
          }
          if (line.starts_with("}")) in_owner = false;
        }
        const bool writes =
            std::regex_search(line, write) || (name.starts_with("src/") && std::regex_search(line, storage));
        if (writes && !in_owner) faults.push_back(name + ":" + std::to_string(i + 1) + ": " + line);
      }
    }
  }
  return faults;
}

TEST(RunResultOwner, NoSourceWritesTheExitCodeButItsOwner) {
  const std::vector<std::string> faults = WritesOutsideTheOwner(stdfs::path(NUVAREL_SOURCE_DIR));
  std::string all;
  for (const std::string& fault : faults) all += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << "writes of the exit code outside GlobalConfig::SetRunResult:" << all;
}

}  // namespace
