// A fresh root of the emulated machine for one test: a new folder, named by
// NUVAREL_ROOT while the object lives, removed afterwards (unless the test
// failed and NUVAREL_KEEP_ROOT is set, so it can be looked at).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Host folder of drive C:.
  std::filesystem::path drive_c() const { return path_ / "drive_c"; }
  // Writes <root>/machine.json and makes the layer read it again.
  void WriteMachineJson(const nlohmann::json& facts) const;

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Reads a whole host file; empty when it cannot be read.
std::string ReadHostFile(const std::filesystem::path& path);
void WriteHostFile(const std::filesystem::path& path, std::string_view data);

}  // namespace testing_support
